/*
 * Supplies the TCP part of a listening server, while the base class owns the listening socket and
 * the hand-over. Each accepted socket arrives in onAccept, which passes handOver a factory for its
 * channel.
 */
#include "tcp/TCPChannelServer.h"

#include "Common/Logging.h"
#include "tcp/TCPChannel.h"

#include <log4cxx/logger.h>

namespace tcp {

COMMON_DEFINE_LOGGER(logger, "trellon.tcp.TCPChannelServer")

TCPChannelServer::TCPChannelServer(socketio::socket_t socket, net::IChannelAcceptor* acceptor)
    : socketio::SelectChannelServerBase(socket, "tcp", acceptor, logger())
{
}

TCPChannelServer::~TCPChannelServer() = default;

void TCPChannelServer::close()
{
    LOG4CXX_INFO(logger(), "close[" << localURI() << "]()");
    stopListening();
}

void TCPChannelServer::onAccept(socketio::socket_t socket, const net::URI& peer)
{
    // The connection's record is its access line, written above once it has sent something.
    LOG4CXX_DEBUG(logger(), "onAccept '" << peer.ToString() << "'");
    // release() gives the descriptor up to the channel, so that the handle and the channel do not
    // both close it.
    handOver(socket, peer, [](socketio::SocketHandle& socket, const socketio::AcceptedSocket& accepted) {
        return Common::SmartPtr<socketio::SelectChannelBase>(new TCPChannel(socket.release(), &accepted));
    });
}

} // namespace tcp
