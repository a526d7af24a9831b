#include "ssl/SSLChannelServer.h"

#include "Common/Logging.h"
#include "socketio/InternalException.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"
#include "socketio/SocketHandle.h"
#include "ssl/SSLChannel.h"
#include "ssl/SSLTransportProtocol.h"
#include "tools/SSLException.h"

#include <log4cxx/logger.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace ssl {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.ssl.SSLChannelServer");
    return instance;
}

} // namespace

SSLChannelServer::SSLChannelServer(socketio::socket_t socket, SSLTransportProtocol* transport,
                                   tools::SSLContext&& context, net::IChannelAcceptor* acceptor,
                                   const socketio::socket_options& options)
    : socketio::SelectEventSubscriberBase(socket, DeadSocketSweep::Exempt),
      m_transport(transport),
      m_context(std::move(context)),
      m_acceptor(acceptor),
      m_options(options),
      m_localURI(socketio::FromSocketLocal(socket, false, "ssl").ToString())
{
    socketio::SetNonBlocking(socket);
}

SSLChannelServer::~SSLChannelServer() = default;

const char* SSLChannelServer::getLocalURI() const
{
    return m_localURI.c_str();
}

void SSLChannelServer::close()
{
    LOG4CXX_TRACE(logger(), "close()");
    leaveReactor();
    closeSocket();
}

socketio::EventMask SSLChannelServer::interestingEvents()
{
    return socketio::EventRead;
}

bool SSLChannelServer::onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp&)
{
    LOG4CXX_TRACE(logger(), "OnEvents(" << events << ")");
    if (!(events & socketio::EventRead))
    {
        LOG4CXX_WARN(logger(), "unexpected event ... " << events << " on " << m_localURI);
        return false;
    }
    net::URI peer = net::URI::FromString("tcp://");
    socketio::socket_t accepted;
    try
    {
        accepted = socketio::SocketAccept(getSocket(), peer, m_options);
    }
    catch (const std::exception&)
    {
        Common::logCaughtException(logger(), "accept");
        return true;
    }
    if (accepted < 0)
    {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR)
            LOG4CXX_DEBUG(logger(), "onAccept: the pending connection went away");
        else
            LOG4CXX_WARN(logger(), "onAccept on new socket failed ... " << socketio::SocketException::describe("accept", error));
        return true;
    }
    if (!socketio::SelectReactor::canWatch(accepted))
    {
        socketio::SocketHandle refused(accepted);
        LOG4CXX_ERROR(logger(), "onAccept '" << peer.ToString() << "': descriptor " << accepted
                                             << " is beyond what the reactor can watch, connection closed");
        return true;
    }
    onAccept(accepted, peer);
    return true;
}

void SSLChannelServer::onAccept(socketio::socket_t socket, const net::URI& peer)
{
    LOG4CXX_INFO(logger(), "accept '" << peer.ToString() << "'");
    socketio::SocketHandle owned(socket);
    Common::SmartPtr<SSLChannel> channel;
    try
    {
        // Sets the context up on the first connection when the creator did not.
        SSL* ssl = SSL_new(m_context.getHandle());
        if (!ssl)
            throw tools::SSLException(0, "openssl", true);
        channel = new SSLChannel(owned.release(), ssl, false); // owns both from here, also when it throws
        const Common::SmartPtr<net::IChannelHandler> handler(m_acceptor->accept(channel));
        if (!handler || channel->getSocket() == -1) // refused, or closed by the acceptor itself
        {
            channel->close();
            return;
        }
        channel->setChannelHandler(handler);
        const Common::SmartPtr<socketio::SelectReactor> reactor = getReactor();
        if (!reactor)
            throw socketio::InternalException("select reactor is no longer operational", false);
        reactor->registerSubscriber(channel);
        return;
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "accept");
    }
    // Frees the SSL object and closes the socket; the handler the acceptor gave, if any, learns that
    // its channel is gone.
    if (channel)
        channel->onDropped();
}

void SSLChannelServer::onDropped()
{
    LOG4CXX_ERROR(logger(), "channel server '" << m_localURI << "' was dropped by the reactor and no longer listens");
}

} // namespace ssl
