#include "ssl/HTTPSTransportProtocol.h"

#include "Common/Logging.h"
#include "Common/SmartPtr.h"
#include "net/Redaction.h"
#include "net/URI.h"
#include "tools/ParsedOptions.h"

#include <log4cxx/logger.h>

namespace ssl {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.ssl.HTTPSTransportProtocol")

// The URI with the web defaults: scheme "https", and port 443 when it names none; a server's
// written ":0" stays 0 (the system chooses), a client has no port 0 to reach.
std::string withWebDefaults(const char* uri, bool server)
{
    net::URI parsed = net::URI::FromString(uri);
    if (server ? !parsed.hasPort() : parsed.getPort() == 0)
        parsed.setPort(g_DefaultHTTPSPort);
    parsed.setScheme("https");
    return parsed.ToString();
}

} // namespace

HTTPSTransportProtocol::HTTPSTransportProtocol(const socketio::socket_options& options) : SSLTransportProtocol(options)
{
}

const char* HTTPSTransportProtocol::getName() const
{
    return "https";
}

std::string HTTPSTransportProtocol::clientOptions(const char* options)
{
    tools::ParsedOptions parsed;
    parsed.parse(options);
    std::string text;
    std::string ignored;
    if (!parsed.get("EnableProxy", ignored))
        parsed.parse("EnableProxy=true");
    for (const auto& entry : parsed.entries())
        text += entry.first + "=" + entry.second + ";";
    return text;
}

Common::SmartPtr<net::IChannel> HTTPSTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                    net::IChannelHandler* handler, const char* options)
{
    LOG4CXX_INFO(logger(), "openChannel('" << net::maskUriSecrets(uri) << "', " << static_cast<const void*>(handler)
                                           << "', '" << net::maskOptionSecrets(options) << "')");
    const std::string target = withWebDefaults(uri, false);
    const std::string rewritten = clientOptions(options);
    return SSLTransportProtocol::openChannel(reactor, target.c_str(), handler, rewritten.c_str());
}

Common::SmartPtr<net::IChannelServer> HTTPSTransportProtocol::startChannelServer(net::IReactor* reactor,
                                                                                 const char* uri,
                                                                                 net::IChannelAcceptor* acceptor,
                                                                                 const char* options)
{
    LOG4CXX_INFO(logger(), "startChannelServer('" << net::maskUriSecrets(uri) << "', "
                                                  << static_cast<const void*>(acceptor) << "', '"
                                                  << net::maskOptionSecrets(options) << "')");
    const std::string address = withWebDefaults(uri, true);
    return SSLTransportProtocol::startChannelServer(reactor, address.c_str(), acceptor, options);
}

} // namespace ssl
