// The "tcp" transport: plain TCP channels and channel servers.
#pragma once

#include "net/ITransportProtocol.h"
#include "socketio/socket_options.h"

namespace tcp {

// Stateless apart from its own copy of the socket options; any thread, several at once.
// openChannel reads the option "EnableProxy" (connect through proxies when exactly "true");
// startChannelServer reads none.
class TCPTransportProtocol : public net::ITransportProtocol
{
public:
    explicit TCPTransportProtocol(const socketio::socket_options& options);

    const char* getName() const override;
    Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                const char* options) override;
    Common::SmartPtr<net::IChannelServer> startChannelServer(net::IReactor* reactor, const char* uri,
                                                             net::IChannelAcceptor* acceptor,
                                                             const char* options) override;

private:
    const socketio::socket_options m_options;
};

} // namespace tcp
