#include "ssl/SSLChannelServer.h"

#include "Common/Logging.h"
#include "socketio/SocketHandle.h"
#include "ssl/SSLChannel.h"
#include "ssl/SSLTransportProtocol.h"
#include "tools/SSLException.h"

#include <log4cxx/logger.h>
#include <openssl/ssl.h>

namespace ssl {

COMMON_DEFINE_LOGGER(logger, "trellon.ssl.SSLChannelServer")

SSLChannelServer::SSLChannelServer(socketio::socket_t socket, SSLTransportProtocol* transport,
                                   tools::SSLContext&& context, net::IChannelAcceptor* acceptor, int handshakeTimeoutMs)
    : socketio::SelectChannelServerBase(socket, "ssl", acceptor, logger()),
      m_transport(transport),
      m_context(std::move(context)),
      m_handshakeTimeoutMs(handshakeTimeoutMs)
{
}

SSLChannelServer::~SSLChannelServer() = default;

void SSLChannelServer::close()
{
    LOG4CXX_TRACE(logger(), "close()");
    stopListening();
}

void SSLChannelServer::onAccept(socketio::socket_t socket, const net::URI& peer)
{
    // The connection's record is its access line, written above once it has sent something.
    LOG4CXX_DEBUG(logger(), "accept '" << peer.ToString() << "'");
    handOver(socket, peer, [this](socketio::SocketHandle& socket, const socketio::AcceptedSocket& accepted) {
        // Sets the context up on the first connection when the creator did not.
        SSL* ssl = SSL_new(m_context.getHandle());
        if (!ssl)
            throw tools::SSLException(0, "openssl", true);
        // The channel owns both from here, also when it throws.
        return Common::SmartPtr<socketio::SelectChannelBase>(
            new SSLChannel(socket.release(), ssl, false, m_handshakeTimeoutMs, &accepted));
    });
}

} // namespace ssl
