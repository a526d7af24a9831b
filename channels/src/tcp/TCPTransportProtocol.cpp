/*
 * Opens TCP channels and servers and puts them under a select reactor. Both calls follow the same
 * path: log the masked arguments, resolve the reactor, parse the URI, create the socket, wrap it
 * in its owner and register that owner. From registration on, the reactor may deliver events while
 * the call is still returning, so everything the object needs is set before it.
 */
#include "tcp/TCPTransportProtocol.h"

#include "Common/Logging.h"
#include "Common/SmartPtr.h"
#include "net/Redaction.h"
#include "net/URI.h"
#include "socketio/ProxySocketConnect.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "tcp/TCPChannel.h"
#include "tcp/TCPChannelServer.h"
#include "tools/ParsedOptions.h"

#include <log4cxx/logger.h>

namespace tcp {

COMMON_DEFINE_LOGGER(logger, "trellon.tcp.TCPTransportProtocol")

TCPTransportProtocol::TCPTransportProtocol(const socketio::socket_options& options) : m_options(options) {}

const char* TCPTransportProtocol::getName() const
{
    return "tcp";
}

Common::SmartPtr<net::IChannel> TCPTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                  net::IChannelHandler* handler, const char* options)
{
    LOG4CXX_INFO(logger(),
                 "openChannel('" << net::maskUriSecrets(uri) << "', '" << net::maskOptionSecrets(options) << "')");
    // The reactor, the URI and the options are dealt with before a socket exists, so an exception
    // from any of them leaves no descriptor open.
    socketio::SelectReactor* selectReactor = socketio::SelectReactor::from(reactor);
    const net::URI target = net::URI::FromString(uri);
    tools::ParsedOptions parsed;
    parsed.parse(options);

    // The connect works on its own copy, which keeps m_options the same for concurrent calls.
    socketio::socket_options connectOptions(m_options);
    const socketio::socket_t socket = parsed.isFlagSet("EnableProxy", "false")
                                          ? socketio::SocketConnectAttemptProxy(target, connectOptions)
                                          : socketio::SocketConnect(target, connectOptions);
    // The caller's reference exists before the reactor's: a peer that closes at once makes the
    // reactor drop its own while this call is still returning.
    const Common::SmartPtr<TCPChannel> channel(new TCPChannel(socket));
    // Set before registration, since the first event may come at once and would otherwise find no
    // handler.
    channel->setChannelHandler(handler);
    selectReactor->registerOrClose(channel);
    return Common::SmartPtr<net::IChannel>(channel);
}

Common::SmartPtr<net::IChannelServer> TCPTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                                               net::IChannelAcceptor* acceptor,
                                                                               const char* options)
{
    LOG4CXX_INFO(logger(), "startChannelServer('" << net::maskUriSecrets(uri) << ", "
                                                  << static_cast<const void*>(acceptor) << "', '"
                                                  << net::maskOptionSecrets(options) << "')");
    socketio::SelectReactor* selectReactor = socketio::SelectReactor::from(reactor);
    const net::URI address = net::URI::FromString(uri);
    // The system queues connections from here on; they are accepted once the server is registered.
    const socketio::socket_t socket = socketio::SocketListen(address, m_options);
    // As in openChannel, this reference keeps the server alive until the caller has its own, even
    // if the reactor drops it early.
    const Common::SmartPtr<TCPChannelServer> server(new TCPChannelServer(socket, acceptor));
    selectReactor->registerOrClose(server);
    return Common::SmartPtr<net::IChannelServer>(server);
}

} // namespace tcp
