// The "https" transport: the "ssl" transport with the defaults of a web server's port.
#pragma once

#include "ssl/SSLTransportProtocol.h"

#include <string>

namespace ssl {

// Speaks no HTTP of its own. A URI without a port gets g_DefaultHTTPSPort and the scheme "https"
// (so that the proxy lookup sees a web URL); a server's written ":0" lets the system choose, a
// client's port 0 is taken as none. A client's options get "EnableProxy=true" unless
// they set "EnableProxy" themselves. Then the "ssl" transport's calls do the work. Logs its calls
// at INFO on "trellon.ssl.HTTPSTransportProtocol", secrets masked.
class HTTPSTransportProtocol : public SSLTransportProtocol
{
public:
    explicit HTTPSTransportProtocol(const socketio::socket_options& options);

    const char* getName() const override;
    Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                const char* options) override;
    Common::SmartPtr<net::IChannelServer> startChannelServer(net::IReactor* reactor, const char* uri,
                                                             net::IChannelAcceptor* acceptor,
                                                             const char* options) override;

    // The client's option string as the "ssl" transport gets it: the items in ascending key order,
    // each written "key=value;", "EnableProxy=true;" added when no item names it. Null counts as
    // empty.
    static std::string clientOptions(const char* options);
};

const unsigned short g_DefaultHTTPSPort = 443;

} // namespace ssl
