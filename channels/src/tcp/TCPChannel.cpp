#include "tcp/TCPChannel.h"

#include "Common/Logging.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"

#include <log4cxx/logger.h>

#include <sys/socket.h>

#include <cerrno>

namespace tcp {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.tcp.TCPChannel");
    return instance;
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

TCPChannel::TCPChannel(socketio::socket_t socket)
    : socketio::SelectEventSubscriberBase(socket, DeadSocketSweep::Applies),
      m_localURI(socketio::FromSocketLocal(socket, true, "tcp").ToString()),
      m_remoteURI(socketio::FromSocketPeer(socket, "tcp").ToString()),
      m_description(m_localURI + " <-> " + m_remoteURI),
      m_closedLocally(false),
      m_failed(false),
      m_handlerTold(false)
{
    socketio::SetNonBlocking(socket);
}

TCPChannel::~TCPChannel()
{
    LOG4CXX_TRACE(logger(), "dtor[" << m_description << "]");
}

const char* TCPChannel::getLocalURI() const
{
    return m_localURI.c_str();
}

const char* TCPChannel::getRemoteURI() const
{
    return m_remoteURI.c_str();
}

const char* TCPChannel::ToString() const
{
    return m_description.c_str();
}

void TCPChannel::close()
{
    closeChannel(false);
}

void TCPChannel::closeGracefully()
{
    closeChannel(true);
}

void TCPChannel::closeChannel(bool graceful)
{
    LOG4CXX_INFO(logger(), "close[" << m_description << "]()");
    m_closedLocally = true;
    // From another thread this returns once the reactor no longer watches the socket.
    leaveReactor();
    // Out of the reactor, nobody else closes the socket: a linger of 0 would reset the connection
    // and drop what the system has not sent yet, so it is switched off.
    if (graceful && getSocket() != -1)
    {
        const struct linger off = {0, 0};
        setsockopt(getSocket(), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    }
    closeSocket();
}

net::IWriteDataStream* TCPChannel::getWriteDataStream()
{
    return this;
}

net::IChannelHandler* TCPChannel::getChannelHandler() const
{
    return m_handler.get();
}

void TCPChannel::setChannelHandler(net::IChannelHandler* handler)
{
    LOG4CXX_TRACE(logger(), "setChannelHandler");
    m_handler = handler;
}

socketio::EventMask TCPChannel::interestingEvents()
{
    if (m_failed)
        return socketio::EventRead | socketio::EventWrite; // an event soon, which ends the channel
    if (!m_handler)
        return socketio::EventRead;
    try
    {
        socketio::EventMask events = m_handler->wantsToRead() ? socketio::EventRead : 0;
        if (m_handler->hasDataToWrite())
            events |= socketio::EventWrite;
        return events;
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "hasDataToWrite[" + m_description + "]");
    }
    m_failed = true;
    return socketio::EventRead | socketio::EventWrite;
}

bool TCPChannel::onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now)
{
    stampEvent(now);
    if (m_failed)
    {
        tellHandler(false);
        return false;
    }
    // Nothing a handler throws may reach the reactor: the channel ends here instead, and the
    // handler learns it through onError unless it was being told already.
    Callback current = Callback::None;
    try
    {
        return handleEvents(events, current);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "event handling[" + m_description + "]");
    }
    if (current == Callback::Read || current == Callback::Write)
        tellHandlerOfError();
    return false;
}

bool TCPChannel::handleEvents(const socketio::EventMask& events, Callback& current)
{
    if (events & socketio::EventRead)
    {
        char byte;
        const ssize_t peeked = ::recv(getSocket(), &byte, 1, MSG_PEEK);
        if (peeked > 0)
        {
            const Common::SmartPtr<net::IChannelHandler> handler(m_handler);
            if (handler)
            {
                current = Callback::Read;
                handler->onRead(this);
            }
            if (events & socketio::EventWrite)
                callOnWrite(current);
            return true;
        }
        if (peeked == 0)
        {
            current = Callback::Close;
            tellHandler(true);
            return false;
        }
        const int error = errno;
        if (wouldBlock(error) || error == EINTR)
        {
            // Readiness without data: nothing happened to the connection.
            if (events & socketio::EventWrite)
                callOnWrite(current);
            return true;
        }
        LOG4CXX_DEBUG(logger(), "read[" << m_description << "]: " << socketio::SocketException::describe("recv", error));
        current = Callback::Error;
        tellHandler(false);
        return false;
    }
    if (events & socketio::EventWrite)
        callOnWrite(current);
    return true;
}

void TCPChannel::callOnWrite(Callback& current)
{
    if (getSocket() == -1)
        return; // closed by the handler's onRead
    const Common::SmartPtr<net::IChannelHandler> handler(m_handler);
    if (handler)
    {
        current = Callback::Write;
        handler->onWrite(this);
    }
}

void TCPChannel::tellHandler(bool peerClosed)
{
    if (m_handlerTold.exchange(true))
        return;
    const Common::SmartPtr<net::IChannelHandler> handler(m_handler);
    if (!handler)
        return;
    if (peerClosed)
        handler->onClose();
    else
        handler->onError();
}

void TCPChannel::tellHandlerOfError()
{
    try
    {
        tellHandler(false);
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "onError[" << m_description << "] failed with an exception");
    }
}

void TCPChannel::onDropped()
{
    if (!m_closedLocally)
        tellHandlerOfError();
}

int TCPChannel::recv(int size, void* buffer)
{
    if (size < 0)
        return -1;
    return static_cast<int>(::recv(getSocket(), buffer, static_cast<size_t>(size), 0));
}

int TCPChannel::send(int size, const void* data)
{
    if (size < 0)
        return -1;
    const ssize_t sent = ::send(getSocket(), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    const int error = errno;
    if (wouldBlock(error))
    {
        LOG4CXX_TRACE(logger(), "send: ==> EWOULDBLOCK ");
        return 0;
    }
    LOG4CXX_ERROR(logger(), socketio::SocketException::describe("send:", error));
    return -1;
}

} // namespace tcp
