#include "tcp/TCPChannelServer.h"

#include "Common/Logging.h"
#include "socketio/InternalException.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"
#include "tcp/TCPChannel.h"

#include <log4cxx/logger.h>

#include <cerrno>

namespace tcp {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.tcp.TCPChannelServer");
    return instance;
}

} // namespace

TCPChannelServer::TCPChannelServer(socketio::socket_t socket, net::IChannelAcceptor* acceptor,
                                   const socketio::socket_options& options)
    : socketio::SelectEventSubscriberBase(socket, DeadSocketSweep::Exempt),
      m_acceptor(acceptor),
      m_options(options),
      m_localURI(socketio::FromSocketLocal(socket, false, "tcp").ToString())
{
    socketio::SetNonBlocking(socket);
}

TCPChannelServer::~TCPChannelServer() = default;

const char* TCPChannelServer::getLocalURI() const
{
    return m_localURI.c_str();
}

void TCPChannelServer::close()
{
    LOG4CXX_INFO(logger(), "close[" << m_localURI << "]()");
    leaveReactor();
    closeSocket();
}

socketio::EventMask TCPChannelServer::interestingEvents()
{
    return socketio::EventRead;
}

bool TCPChannelServer::onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp&)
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

void TCPChannelServer::onAccept(socketio::socket_t socket, const net::URI& peer)
{
    LOG4CXX_INFO(logger(), "onAccept '" << peer.ToString() << "'");
    Common::SmartPtr<TCPChannel> channel;
    try
    {
        channel = new TCPChannel(socket);
        const Common::SmartPtr<net::IChannelHandler> handler(m_acceptor->accept(channel));
        if (!handler || channel->getSocket() == -1) // refused, or closed by the acceptor itself
        {
            channel->closeSocket();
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
    // The handler the acceptor gave, if any, learns that its channel is gone.
    if (channel)
    {
        channel->closeSocket();
        channel->onDropped();
    }
}

void TCPChannelServer::onDropped()
{
    LOG4CXX_ERROR(logger(), "channel server '" << m_localURI << "' was dropped by the reactor and no longer listens");
}

} // namespace tcp
