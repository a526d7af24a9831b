#include "websocket/WebSocketTransportProtocol.h"

#include "net/Redaction.h"
#include "net/RuntimeException.h"
#include "net/URI.h"
#include "socketio/ProxySocketConnect.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "tools/ParsedOptions.h"
#include "websocket/InternalException.h"
#include "websocket/WebSocketChannel.h"

#include <log4cxx/logger.h>

namespace websocket {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance =
        log4cxx::Logger::getLogger("trellon.websocket.WebSocketTransportProtocol");
    return instance;
}

} // namespace

WebSocketTransportProtocol::WebSocketTransportProtocol(const socketio::socket_options& options) : m_options(options) {}

const char* WebSocketTransportProtocol::getName() const
{
    return "ws";
}

Common::SmartPtr<net::IChannel> WebSocketTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                        net::IChannelHandler* handler,
                                                                        const char* options)
{
    socketio::SelectReactor* selectReactor = nullptr;
    const net::URI target = beginOpen(logger(), reactor, uri, options, g_DefaultWebSocketPort, selectReactor);

    socketio::socket_t socket = -1;
    try
    {
        tools::ParsedOptions parsed;
        parsed.parse(options);
        socket = connect(target, parsed, logger());
    }
    catch (const net::RuntimeException& e)
    {
        throw InternalException(e.what(), true);
    }
    // The channel owns the socket from here on, also when its construction fails.
    return finishOpen(new WebSocketChannel(socket, m_options), selectReactor, uri, handler);
}

net::URI WebSocketTransportProtocol::beginOpen(const log4cxx::LoggerPtr& logger, net::IReactor* reactor, const char* uri,
                                               const char* options, uint16_t defaultPort,
                                               socketio::SelectReactor*& selectReactor)
{
    LOG4CXX_INFO(logger, "openChannel('" << net::maskUriSecrets(uri) << "', '" << net::maskOptionSecrets(options) << "')");
    selectReactor = socketio::SelectReactor::from(reactor);
    net::URI target = net::URI::FromString(uri);
    if (target.getPort() == 0)
        target.setPort(defaultPort);
    return target;
}

socketio::socket_t WebSocketTransportProtocol::connect(const net::URI& target, const tools::ParsedOptions& options,
                                                       const log4cxx::LoggerPtr& logger)
{
    socketio::socket_options connectOptions(m_options);
    if (options.isFlagSet("EnableProxy", "true"))
        return socketio::SocketConnectAttemptProxy(target, connectOptions);
    LOG4CXX_INFO(logger, "Connecting through proxy was disabled, only trying a direct connection attempt");
    return socketio::SocketConnect(target, connectOptions);
}

Common::SmartPtr<net::IChannel> WebSocketTransportProtocol::finishOpen(const Common::SmartPtr<WebSocketChannel>& channel,
                                                                       socketio::SelectReactor* reactor,
                                                                       const char* uri, net::IChannelHandler* handler)
{
    try
    {
        channel->openLogicalConnection(uri);
        channel->setChannelHandler(handler);
        reactor->registerSubscriber(channel);
    }
    catch (...)
    {
        channel->close();
        throw;
    }
    return Common::SmartPtr<net::IChannel>(channel);
}

Common::SmartPtr<net::IChannelServer> WebSocketTransportProtocol::startChannelServer(net::IReactor*, const char* uri,
                                                                                     net::IChannelAcceptor*,
                                                                                     const char* options)
{
    LOG4CXX_INFO(logger(), "startChannelServer('" << net::maskUriSecrets(uri) << "', '" << net::maskOptionSecrets(options)
                                                  << "')");
    throw InternalException("startChannelServer: the WebSocket channel server is not available", true);
}

} // namespace websocket
