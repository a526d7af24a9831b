/*
 * Turns the reactor's events into handler callbacks and the handler's reads and writes into single
 * system calls. onEvents runs handleEvents inside a catch-all, with current naming the callback
 * under way. Each receiving call passes through noteReceived, which records an end or error that
 * handleEvents acts on once onRead returns. Each sending call passes through sendResult, which
 * asks for writability when bytes stay behind, and that leads to the next onWrite. Returning false
 * from onEvents accompanies the handler's final callback or a caught exception.
 */
#include "tcp/TCPChannel.h"

#include "Common/Logging.h"
#include "net/LogThrottle.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"

#include <log4cxx/logger.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace tcp {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.tcp.TCPChannel")

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The bytes the socket holds for reading (FIONREAD); -1 when it cannot tell.
long bytesHeld(socketio::socket_t socket)
{
    int held = 0;
    if (::ioctl(socket, FIONREAD, &held) != 0)
        return -1;
    return held;
}

} // namespace

TCPChannel::TCPChannel(socketio::socket_t socket, const socketio::AcceptedSocket* accepted)
    : socketio::SelectChannelBase(socket, "tcp", logger(), accepted)
{
}

void TCPChannel::releaseConnection()
{
    closeSocket();
}

socketio::EventMask TCPChannel::interestingEvents()
{
    return handlerEvents();
}

bool TCPChannel::onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now)
{
    stampEvent(now);
    if (failed())
    {
        tellHandler(Ending::Failed);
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
        Common::logCaughtException(logger(), "event handling[" + description() + "]");
    }
    // With Close or Error the exception came out of the final callback itself, and a second one
    // must not follow.
    if (current == Callback::Read || current == Callback::Write)
        tellHandlerOfError();
    return false;
}

bool TCPChannel::handleEvents(const socketio::EventMask& events, Callback& current)
{
    if (inputEnded())
        return handleHalfClosed(events, current);
    if (events & socketio::EventRead)
    {
        const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
        m_readSeen = false;
        m_peerEnded = false;
        m_readError = 0;
        if (handler)
        {
            // Set before the call, so that an exception from onRead unwinds to onEvents with the
            // right callback named.
            current = Callback::Read;
            handler->onRead(this);
        }
        if (getSocket() == -1)
            return true; // closed by the handler's onRead: the reactor drops it
        // A handler that reads 500 bytes and then meets EAGAIN leaves both unset, and the channel
        // stays. 500 bytes followed by a 0 sets m_peerEnded. The end is looked at before the
        // error, so it wins if both were noted.
        bool ended = m_peerEnded;
        int error = m_readError;
        // Without a read by the handler the notes say nothing. The peek returns 0 at the end of
        // the stream, 1 when data waits and -1 otherwise, and leaves the byte for a later onRead.
        // Skipping it would leave a peer's close unnoticed while the socket stays readable.
        if (!m_readSeen)
        {
            char byte;
            const ssize_t peeked = ::recv(getSocket(), &byte, 1, MSG_PEEK);
            ended = peeked == 0;
            error = peeked < 0 && !wouldBlock(errno) && errno != EINTR ? errno : 0;
        }
        if (ended)
        {
            if (keptHalfClosed(current))
            {
                // The round may have brought writability too, and returning without this call
                // would withhold it from the handler.
                if (events & socketio::EventWrite)
                    callOnWrite(current);
                return askNewHandlerAboutInputEnd(current);
            }
            // The peer ended in order and may still read what it was sent: no reset cuts that off.
            closeWithoutReset();
            current = Callback::Close;
            tellHandler(Ending::PeerClosed);
            return false;
        }
        if (error)
        {
            LOG4CXX_DEBUG(logger(),
                          "read[" << description() << "]: " << socketio::SocketException::describe("recv", error));
            current = Callback::Error;
            tellHandler(Ending::Failed);
            return false;
        }
        if (events & socketio::EventWrite)
            callOnWrite(current);
        return true;
    }
    if (events & socketio::EventWrite)
        callOnWrite(current);
    return true;
}

bool TCPChannel::keptHalfClosed(Callback& current)
{
    // The handler is asked from within a read event, so an exception from its answer is reported
    // through onError like one from onRead.
    current = Callback::Read;
    return SelectChannelBase::keptHalfClosed();
}

bool TCPChannel::askNewHandlerAboutInputEnd(Callback& current)
{
    current = Callback::Read;
    if (handlersKeepHalfClosed())
        return true;
    // Changed before the handler is told: an exception from onClose must not be followed by
    // onError.
    current = Callback::Close;
    tellHandler(Ending::PeerClosed);
    return false;
}

bool TCPChannel::handleHalfClosed(const socketio::EventMask& events, Callback& current)
{
    // Looked at before writability, so a connection that has ended gets its final callback and no
    // further onWrite.
    if (const std::optional<Ending> ending = halfClosedEnding(events))
    {
        current = *ending == Ending::Failed ? Callback::Error : Callback::Close;
        tellHandler(*ending);
        return false;
    }
    if (events & socketio::EventWrite)
        callOnWrite(current);
    return askNewHandlerAboutInputEnd(current);
}

bool TCPChannel::shutdownOutput()
{
    const socketio::socket_t socket = getSocket();
    if (socket == -1)
        return false;
    // Ends only the sending direction: bytes already queued still go out, the descriptor stays
    // open and the channel can go on reading.
    if (::shutdown(socket, SHUT_WR) != 0)
    {
        LOG4CXX_DEBUG(logger(), "shutdownOutput[" << description()
                                                  << "]: " << socketio::SocketException::describe("shutdown", errno));
        return false;
    }
    return true;
}

void TCPChannel::callOnWrite(Callback& current)
{
    if (getSocket() == -1)
        return; // closed by the handler's onRead
    // Comes before the callback, so that a short send inside onWrite, which calls awaitWritable,
    // has the last word.
    writableSeen();
    const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
    if (handler)
    {
        current = Callback::Write;
        handler->onWrite(this);
    }
}

// Classifies a result without changing it. A 0 means the peer ended only if room was offered:
// recv(0, buffer) also yields 0 and proves nothing. Would-block and EINTR are no errors, so the
// channel survives them. No call that may change errno can come between the system call and this.
int TCPChannel::noteReceived(ssize_t received, long offered)
{
    m_readSeen = true;
    if (received == 0 && offered > 0)
        m_peerEnded = true;
    else if (received < 0 && !wouldBlock(errno) && errno != EINTR)
        m_readError = errno;
    return static_cast<int>(received);
}

int TCPChannel::recv(int size, void* buffer)
{
    // As a size_t a negative size would become huge. It is refused without setting m_readSeen, so
    // the peek after onRead still takes place.
    if (size < 0)
        return -1;
    return noteReceived(::recv(getSocket(), buffer, static_cast<size_t>(size), 0), size);
}

int TCPChannel::recvScatter(const net::IReadDataStream::Piece* pieces, int count)
{
    if (count < 1)
        return -1;
    iovec vectors[kMaxGather];
    // With 200 pieces the first 128 are offered; the returned byte count tells the caller where to
    // continue.
    const int used = std::min(count, kMaxGather);
    for (int i = 0; i < used; ++i)
    {
        if (pieces[i].size < 0)
            return -1;
        vectors[i].iov_base = pieces[i].data;
        vectors[i].iov_len = static_cast<size_t>(pieces[i].size);
    }
    long offered = 0;
    for (int i = 0; i < used; ++i)
        offered += static_cast<long>(vectors[i].iov_len);
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(used);
    return noteReceived(::recvmsg(getSocket(), &message, 0), offered);
}

long TCPChannel::readyBytes()
{
    return bytesHeld(getSocket());
}

void TCPChannel::awaitBytes(long count)
{
    // A count of 0 or less becomes 1, so that any byte wakes the reader; 5000000 becomes 1048576.
    const int awaited = static_cast<int>(std::clamp<long>(count, 1, kMaxAwaited));
    if (awaited == m_awaited)
        return;
    if (::setsockopt(getSocket(), SOL_SOCKET, SO_RCVLOWAT, &awaited, sizeof awaited) != 0)
        return;
    // Recorded only once the system has accepted it, so a refused mark is tried again on the next
    // call.
    m_awaited = awaited;
    // Starting again from 0 makes the next sweep count whatever bytes it finds as growth.
    m_heldAtSweep = 0;
}

socketio::EventTimeStamp TCPChannel::getLastEventTime() const
{
    const socketio::EventTimeStamp last = SelectChannelBase::getLastEventTime();
    // With a mark of 1 each arriving byte is an event of its own, so the event time is enough and
    // FIONREAD is spared.
    if (last == 0 || m_awaited <= 1)
        return last;
    const long held = bytesHeld(getSocket());
    // Compares with the previous sweep and stores the new figure in one step. Sweeps that find
    // 1000, 5000 and 5000 bytes renew the time twice; the third leaves it, so a stalled peer ages.
    // After the reader drains the socket, growth is measured from the lower figure.
    if (held > m_heldAtSweep.exchange(held))
        m_heldGrewAt = socketio::SelectReactor::now();
    return std::max(last, m_heldGrewAt.load());
}

int TCPChannel::send(int size, const void* data)
{
    if (size < 0)
        return -1;
    return sendResult(::send(getSocket(), data, static_cast<size_t>(size), MSG_NOSIGNAL), size);
}

int TCPChannel::sendGather(const net::IWriteDataStream::Piece* pieces, int count)
{
    if (count < 1)
        return -1;
    iovec vectors[kMaxGather];
    const int used = std::min(count, kMaxGather);
    long offered = 0;
    for (int i = 0; i < used; ++i)
    {
        if (pieces[i].size < 0)
            return -1;
        // iovec has no const form; sendmsg only reads through the pointer.
        vectors[i].iov_base = const_cast<void*>(pieces[i].data);
        vectors[i].iov_len = static_cast<size_t>(pieces[i].size);
        offered += pieces[i].size;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(used);
    return sendResult(::sendmsg(getSocket(), &message, MSG_NOSIGNAL), offered);
}

bool TCPChannel::splicesThroughPipes() const
{
    // With a null new action sigaction only queries. splice has no counterpart to MSG_NOSIGNAL,
    // hence the question. Under SA_SIGINFO the handler is held in sa_sigaction, so sa_handler must
    // not be judged then.
    struct sigaction current
    {
    };
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

int TCPChannel::spliceInto(int pipe, int size)
{
    if (size <= 0)
        return -1;
    // Moves bytes without passing them through user memory. A full pipe also gives EAGAIN, which
    // is noted as nothing read rather than as a failed connection.
    return noteReceived(
        ::splice(getSocket(), nullptr, pipe, nullptr, static_cast<size_t>(size), SPLICE_F_MOVE | SPLICE_F_NONBLOCK),
        size);
}

int TCPChannel::spliceFrom(int pipe, int size)
{
    if (size <= 0)
        return -1;
    return sendResult(
        ::splice(pipe, nullptr, getSocket(), nullptr, static_cast<size_t>(size), SPLICE_F_MOVE | SPLICE_F_NONBLOCK),
        size);
}

// Of 10000 bytes offered and 4000 taken, 4000 is returned and writability is awaited for the rest;
// when all 10000 go, nothing is awaited. The caller keeps the unsent bytes, as none are stored
// here.
int TCPChannel::sendResult(ssize_t sent, long offered)
{
    if (sent >= 0)
    {
        if (sent < offered)
            awaitWritable();
        return static_cast<int>(sent);
    }
    // Copied first, because the calls below may overwrite errno.
    const int error = errno;
    if (wouldBlock(error))
    {
        LOG4CXX_TRACE(logger(), "send: ==> EWOULDBLOCK ");
        awaitWritable();
        // 0 tells the caller to try again after onWrite, while -1 stands for a failure.
        return 0;
    }
    // A client that leaves with bytes unread is no error of ours: its record is its access line.
    if (socketio::SocketException::peerHasGone(error))
        LOG4CXX_DEBUG(logger(),
                      "send[" << description() << "]: " << socketio::SocketException::describe("send", error));
    else
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              socketio::SocketException::describe("send:", error));
    return -1;
}

} // namespace tcp
