/*
 * Opens WebSocket client channels in two ways and starts WebSocket servers. openChannel connects a
 * socket itself and gives it to a channel that reads and writes it directly; openChannel2 and
 * startChannelServer instead layer WebSocket over a channel or server of an inner transport. The
 * layered paths take port, security, logger and inner transport from virtual methods, so a
 * subclass reuses them unchanged, while beginOpen, connect and finishOpen are the steps a
 * subclass's own openChannel can share. The only state is the constant socket options.
 */
#include "websocket/WebSocketTransportProtocol.h"

#include "Common/Logging.h"
#include "net/Redaction.h"
#include "net/RuntimeException.h"
#include "net/URI.h"
#include "socketio/ProxySocketConnect.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "ssl/HTTPSTransportProtocol.h"
#include "tcp/TCPTransportProtocol.h"
#include "tools/ParsedOptions.h"
#include "websocket/InternalException.h"
#include "websocket/WSChannel.h"
#include "websocket/WebSocketChannel.h"
#include "websocket/WebSocketChannelServer.h"

#include <log4cxx/logger.h>

namespace websocket {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.WebSocketTransportProtocol")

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
    // Option parsing is inside the try as well as the connect, so a RuntimeException from either
    // reaches the caller as InternalException with the same text. beginOpen stays outside, so a
    // URI that does not parse keeps its own exception type.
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

net::URI WebSocketTransportProtocol::beginOpen(const log4cxx::LoggerPtr& logger, net::IReactor* reactor,
                                               const char* uri, const char* options, uint16_t defaultPort,
                                               socketio::SelectReactor*& selectReactor)
{
    LOG4CXX_INFO(logger,
                 "openChannel('" << net::maskUriSecrets(uri) << "', '" << net::maskOptionSecrets(options) << "')");
    // Resolved before any socket exists, so an unsuitable reactor costs no connection attempt.
    selectReactor = socketio::SelectReactor::from(reactor);
    net::URI target = clientURI(uri);
    if (target.getPort() == 0)
        target.setPort(defaultPort);
    return target;
}

net::URI WebSocketTransportProtocol::clientURI(const char* uri)
{
    net::URI target = net::URI::FromString(uri);
    // The opening handshake has no place for it, and the protocol library would refuse the whole
    // URI without saying why.
    if (!target.getUserInfo().empty())
        throw InternalException("unable to connect:user info is not supported in a WebSocket URI ('" +
                                    target.ToMaskedString() + "')",
                                true);
    return target;
}

socketio::socket_t WebSocketTransportProtocol::connect(const net::URI& target, const tools::ParsedOptions& options,
                                                       const log4cxx::LoggerPtr& logger)
{
    // A copy for this call: m_options is const and shared by concurrent calls, so nothing done to
    // these options can reach another connection.
    socketio::socket_options connectOptions(m_options);
    if (options.isFlagSet("EnableProxy", "true"))
        return socketio::SocketConnectAttemptProxy(target, connectOptions);
    LOG4CXX_INFO(logger, "Connecting through proxy was disabled, only trying a direct connection attempt");
    return socketio::SocketConnect(target, connectOptions);
}

Common::SmartPtr<net::IChannel>
WebSocketTransportProtocol::finishOpen(const Common::SmartPtr<WebSocketChannel>& channel,
                                       socketio::SelectReactor* reactor, const char* uri, net::IChannelHandler* handler)
{
    try
    {
        // The order matters. The handshake runs before registration, so the reactor does not
        // compete for the handshake's bytes, and the handler is in place before the reactor can
        // deliver the first event.
        channel->openLogicalConnection(uri);
        channel->setChannelHandler(handler);
        reactor->registerSubscriber(channel);
    }
    catch (...)
    {
        // Reached from a failed handshake and from a refused registration alike; the bare throw
        // keeps the original exception and its type.
        channel->close();
        throw;
    }
    return Common::SmartPtr<net::IChannel>(channel);
}

uint16_t WebSocketTransportProtocol::defaultPort() const
{
    return g_DefaultWebSocketPort;
}

// The layered paths log through this method, so their lines appear under the subclass's logger.
// beginOpen and connect are handed a logger instead, as openChannel passes its own.
const log4cxx::LoggerPtr& WebSocketTransportProtocol::transportLogger() const
{
    return logger();
}

Common::SmartPtr<net::ITransportProtocol> WebSocketTransportProtocol::innerTransport() const
{
    return Common::SmartPtr<net::ITransportProtocol>(new tcp::TCPTransportProtocol(m_options));
}

Common::SmartPtr<net::IChannel> WebSocketTransportProtocol::openChannel2(net::IReactor* reactor, const char* uri,
                                                                         net::IChannelHandler* handler,
                                                                         const char* options)
{
    LOG4CXX_INFO(transportLogger(),
                 "openChannel2('" << net::maskUriSecrets(uri) << "', '" << net::maskOptionSecrets(options) << "')");
    net::URI target = clientURI(uri);
    if (target.getPort() == 0)
        target.setPort(defaultPort());
    const Common::SmartPtr<net::ITransportProtocol> inner = innerTransport();
    // Created before the inner channel because it is that channel's handler, and must be there to
    // take whatever arrives as soon as the inner channel is open.
    const Common::SmartPtr<WSChannel> layered(WSChannel::create(m_options, isSecure(), false));
    Common::SmartPtr<net::IChannel> innerChannel;
    try
    {
        // The inner transport's own "EnableProxy" default no longer applies.
        const std::string innerOptions = ssl::HTTPSTransportProtocol::clientOptions(options);
        innerChannel = inner->openChannel(reactor, target.ToString().c_str(), layered.get(), innerOptions.c_str());
    }
    catch (const net::RuntimeException& e)
    {
        throw InternalException(e.what(), true);
    }
    try
    {
        // Gets the caller's own uri, not target with its port filled in. The caller's handler is
        // attached only after this succeeds, so a failed opening leaves it unattached.
        layered->open(innerChannel.get(), uri, WSChannel::kHandshakeTimeoutMilliseconds);
        layered->setChannelHandler(handler);
    }
    catch (...)
    {
        layered->close();
        throw;
    }
    return Common::SmartPtr<net::IChannel>(layered.get());
}

net::URI WebSocketTransportProtocol::serverURI(const char* uri, bool secure, uint16_t defaultPort)
{
    net::URI address = net::URI::FromString(uri);
    // A written ":0" stays 0: the system chooses, as it does for every other transport.
    if (!address.hasPort())
        address.setPort(defaultPort);
    address.setScheme(secure ? "https" : "http");
    return address;
}

Common::SmartPtr<net::IChannelServer> WebSocketTransportProtocol::startChannelServer(net::IReactor* reactor,
                                                                                     const char* uri,
                                                                                     net::IChannelAcceptor* acceptor,
                                                                                     const char* options)
{
    LOG4CXX_INFO(transportLogger(), "startChannelServer('" << net::maskUriSecrets(uri) << (isSecure() ? "', " : ", ")
                                                           << static_cast<const void*>(acceptor) << "', '"
                                                           << net::maskOptionSecrets(options) << "')");
    LOG4CXX_WARN(transportLogger(), "EXMPERIMENTAL SUPPORT for WebSocket SERVER");
    net::URI address = serverURI(uri, isSecure(), defaultPort());
    const Common::SmartPtr<net::ITransportProtocol> inner = innerTransport();
    // Comes before the inner server, which needs this object's acceptor when it starts.
    const Common::SmartPtr<WebSocketChannelServer> server(
        new WebSocketChannelServer(acceptor, isSecure(), m_options, socketio::SelectReactor::from(reactor)));
    const Common::SmartPtr<net::IChannelServer> innerServer =
        inner->startChannelServer(reactor, address.ToString().c_str(), server->innerAcceptor(), options);
    // The port actually bound, so that a server started on port 0 can be reached.
    if (innerServer)
        address.setPort(net::URI::FromString(innerServer->getLocalURI()).getPort());
    // Done last because the address must carry the final port: if port 0 was asked for and the
    // system bound 40123, the server is told 40123. Without an inner server the requested port
    // stays.
    server->setChannelServer(innerServer.get(), address.ToString().c_str());
    return Common::SmartPtr<net::IChannelServer>(server.get());
}

} // namespace websocket
