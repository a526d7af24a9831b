#include "websocket/WebSocketChannel.h"

#include "Common/Logging.h"
#include "net/IOneShotTimer.h"
#include "net/LogThrottle.h"
#include "net/Redaction.h"
#include "net/URI.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"
#include "socketio/socket_options.h"
#include "websocket/InternalException.h"
#include "websocket/ProtocolSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace websocket {

// The logger the exception writes its message on: a peer's bytes cause this one as often as it
// likes, so its line is written here, through a throttle, and not by the exception.
COMMON_DEFINE_LOGGER(internalExceptionLogger, "trellon.websocket.InternalException")

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.WebSocketChannel")

using Client = ProtocolSession::Endpoint;
using Clock = std::chrono::steady_clock;

size_t ownBufferSize(int32_t option)
{
    return static_cast<size_t>(option > 0 ? option : net::SocketOptions::kOwnBufferSize);
}

} // namespace

WebSocketChannel::WebSocketChannel(socketio::socket_t socket, const socketio::socket_options& options)
    : WebSocketChannel(socket, options, logger())
{
}

WebSocketChannel::WebSocketChannel(socketio::socket_t socket, const socketio::socket_options& options,
                                   const log4cxx::LoggerPtr& channelLogger)
    : socketio::SelectEventSubscriberBase(socket, DeadSocketSweep::Applies),
      m_logger(channelLogger),
      m_protocol(new ProtocolSession(false, false)),
      m_finished(false),
      m_alive(false),
      // The system sizes the socket's buffers where the options say 0; the channel's own take a
      // fixed size then.
      m_receiveBuffer(ownBufferSize(options.receiveBufferSize)),
      m_payloads(m_receiveBuffer.size()),
      m_outputBuffer(ownBufferSize(options.sendBufferSize)),
      m_hasOutput(false),
      m_deliveryPending(false),
      m_inputHeld(false),
      m_closedLocally(false),
      m_closeFinished(false),
      m_failed(false)
{
    LOG4CXX_TRACE(m_logger, "ctor");
    LOG4CXX_INFO(m_logger,
                 "initializing using rcvBuf=" << options.receiveBufferSize << " and sndBuf=" << options.sendBufferSize);
    Common::AutoLock guard(m_channelLock);
    installHandlers();
}

WebSocketChannel::~WebSocketChannel()
{
    LOG4CXX_TRACE(m_logger, "dtor");
}

// The library runs these only inside the channel's own calls into it, which hold the lock; the
// analysis cannot follow a call through the library, so the callbacks state it themselves.
void WebSocketChannel::installHandlers()
{
    Client& endpoint = m_protocol->endpoint();
    endpoint.set_close_handler([this](websocketpp::connection_hdl) NO_THREAD_SAFETY_ANALYSIS { onWebSocketClose(); });
    endpoint.set_message_handler(
        [this](websocketpp::connection_hdl, Client::message_ptr message) NO_THREAD_SAFETY_ANALYSIS {
            // The library is done with the payload: it moves into the queue.
            onWebSocketMessage(std::move(message->get_raw_payload()),
                               message->get_opcode() == websocketpp::frame::opcode::binary);
        });
    endpoint.set_write_handler([this](websocketpp::connection_hdl, const char* data, size_t length)
                                   NO_THREAD_SAFETY_ANALYSIS { return onWebSocketWrite(data, length); });
    endpoint.set_open_handler([this](websocketpp::connection_hdl) NO_THREAD_SAFETY_ANALYSIS { onWebSocketOpen(); });
    endpoint.set_fail_handler([this](websocketpp::connection_hdl) NO_THREAD_SAFETY_ANALYSIS { onWebSocketFail(); });
}

void WebSocketChannel::openLogicalConnection(const char* uri)
{
    const std::string shownURI = net::maskUriSecrets(uri);
    LOG4CXX_TRACE(m_logger, "openLogicalConnection( szURI = '" << shownURI << " )");
    socketio::SetNonBlocking(getSocket());
    Common::AutoLock guard(m_channelLock);
    try
    {
        openLocked(uri, shownURI);
    }
    catch (const websocketpp::exception& e)
    {
        throw InternalException(e.what(), true);
    }
}

void WebSocketChannel::openLocked(const char* uri, const std::string& shownURI)
{
    m_protocol->endpoint().set_secure(std::strcmp(scheme(), "wss") == 0);
    m_finished = false;
    m_protocol->connect(uri);
    const Client::connection_ptr connection = m_protocol->connection();

    LOG4CXX_TRACE(m_logger, "enter websocketProcessLoop()");
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMilliseconds);
    bool going = true;
    while (!m_finished && going)
    {
        const int left = socketio::PollTimeoutUntil(deadline);
        if (left == 0)
            break;
        going = pollOnce(left);
    }
    LOG4CXX_TRACE(m_logger, "leave websocketProcessLoop()");
    if (!m_finished && going)
    {
        // The connection still waits for the peer's answer, and that pending read holds the
        // connection itself: end it, or it outlives the channel.
        connection->fatal_error();
        throw InternalException("timeout while waiting for connection handshake to complete with '" + shownURI + "'",
                                true);
    }
    if (!m_alive)
        throw InternalException(m_protocol->handshakeFailureText(connection), true);

    net::URI local = socketio::FromSocketLocal(getSocket(), true, "tcp");
    local.setScheme(scheme());
    m_localURI = local.ToString();
    const net::URI remote = net::URI::FromString(uri);
    m_remoteURI = remote.ToString();
    m_description = m_localURI + " <-> " + remote.ToMaskedString();
}

bool WebSocketChannel::pollOnce(int timeoutMs)
{
    if (transportHoldsInput())
        return readDataFromSocketToWebSocket() == Outcome::Continue;
    struct pollfd watched = {getSocket(), POLLIN, 0};
    if (watched.fd == -1)
        return false;
    if (m_hasOutput)
        watched.events |= POLLOUT;
    const int ready = ::poll(&watched, 1, timeoutMs);
    if (ready <= 0)
        return true; // time-out or interrupted: the caller looks at its deadline
    if ((watched.revents & (POLLOUT | POLLERR)) && !flushWriteToSocket())
        return false;
    if (watched.revents & (POLLIN | POLLHUP | POLLERR))
        return readDataFromSocketToWebSocket() == Outcome::Continue;
    return true;
}

size_t WebSocketChannel::readFromSocket(char* buffer, size_t capacity, Outcome& outcome)
{
    const ssize_t received = ::recv(getSocket(), buffer, capacity, 0);
    LOG4CXX_TRACE(m_logger, "readDataFromSocketToWebSocket[" << m_description << "]: recv( socket = " << getSocket()
                                                             << ", buf = " << static_cast<const void*>(buffer)
                                                             << ", len = " << capacity << ", flags = 0 ) -> "
                                                             << received << " bytes");
    if (received > 0)
        return static_cast<size_t>(received);
    if (received == 0)
    {
        outcome = Outcome::PeerClosed;
        return 0;
    }
    const int error = errno;
    // Readiness without data is no end of the connection.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        return 0;
    LOG4CXX_DEBUG(m_logger, "readDataFromSocketToWebSocket["
                                << m_description << "]: " << socketio::SocketException::describe("recv", error));
    outcome = Outcome::Failed;
    return 0;
}

WebSocketChannel::Outcome WebSocketChannel::readDataFromSocketToWebSocket()
{
    Outcome outcome = Outcome::Continue;
    const size_t received = readFromSocket(m_receiveBuffer.data(), m_receiveBuffer.size(), outcome);
    m_inputHeld = outcome == Outcome::Continue && transportHoldsInput();
    if (outcome != Outcome::Continue)
    {
        // The end of the stream for the library: it ends the connection and runs its handlers.
        if (m_protocol->connection())
        {
            m_protocol->endInput();
            // A peer that closed with an error status before it dropped the connection failed.
            if (outcome == Outcome::PeerClosed && closedOutcome() == Outcome::Failed &&
                m_protocol->connection()->get_remote_close_code() != websocketpp::close::status::blank)
                return Outcome::Failed;
        }
        return outcome;
    }
    if (received == 0)
        return Outcome::Continue;
    const bool refusedBefore = m_protocol->refusedOversized();
    const ProtocolSession::Feed fed =
        m_protocol->feed(m_receiveBuffer.data(), received, m_logger, "readDataFromSocketToWebSocket", m_description);
    // The library's own line of it is DEBUG only: this is the record.
    if (m_protocol->refusedOversized() && !refusedBefore)
        TRELLON_LOG_THROTTLED(m_logger, log4cxx::Level::getWarn(),
                              "readDataFromSocketToWebSocket[" << m_description
                                                               << "]: the peer sent a message past the limit; "
                                                                  "closing (1009)");
    switch (fed)
    {
    case ProtocolSession::Feed::Taken:
        return Outcome::Continue;
    case ProtocolSession::Feed::Refused:
        return Outcome::Failed;
    case ProtocolSession::Feed::Short:
        break;
    }
    return closedOutcome();
}

WebSocketChannel::Outcome WebSocketChannel::closedOutcome() const
{
    return m_protocol->peerClosedNormally() ? Outcome::PeerClosed : Outcome::Failed;
}

bool WebSocketChannel::flushWriteToSocket()
{
    if (m_outputBuffer.readAvailable() == 0)
        return true;
    LOG4CXX_TRACE(m_logger, "socket_send( hSocket, buffer = " << m_outputBuffer.toString() << ")");
    int64_t total = 0;
    while (m_outputBuffer.readAvailable() > 0)
    {
        LOG4CXX_TRACE(m_logger, "send( hSocket, data=" << static_cast<const void*>(m_outputBuffer.readPosition())
                                                       << ", size=" << m_outputBuffer.readContiguous()
                                                       << " ) [buffer=" << m_outputBuffer.toString() << "]");
        const ssize_t sent = ::send(getSocket(), m_outputBuffer.readPosition(),
                                    static_cast<size_t>(m_outputBuffer.readContiguous()), MSG_NOSIGNAL);
        if (sent > 0)
        {
            m_outputBuffer.consume(sent);
            total += sent;
            continue;
        }
        if (sent == 0)
            break;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
        {
            LOG4CXX_TRACE(m_logger, "socket_send: ==> WOULDBLOCK ");
            break;
        }
        TRELLON_LOG_THROTTLED(m_logger, log4cxx::Level::getError(),
                              "failed with error code '" << error << "' : " << std::strerror(error));
        total = -1;
        break;
    }
    outputChanged();
    LOG4CXX_TRACE(m_logger, "flushWriteToSocket[" << m_description << "]: socket_send() -> " << total << " bytes");
    if (total < 0)
    {
        TRELLON_LOG_THROTTLED(m_logger, log4cxx::Level::getError(),
                              "flushWriteToSocket[" << m_description << "]: nSend = " << total);
        return false;
    }
    return true;
}

const char* WebSocketChannel::getLocalURI() const
{
    return m_localURI.c_str();
}

const char* WebSocketChannel::getRemoteURI() const
{
    return m_remoteURI.c_str();
}

const char* WebSocketChannel::ToString() const
{
    return m_description.c_str();
}

Common::SmartPtr<net::IReactor> WebSocketChannel::drivenBy() const
{
    return getReactor().get();
}

void WebSocketChannel::close()
{
    LOG4CXX_INFO(m_logger, "close[" << m_description << "]()");
    const bool first = !m_closedLocally.exchange(true);
    {
        Common::SmartPtr<net::IChannelHandler> old;
        Common::AutoLock guard(m_handlerLock);
        old = m_handler; // released after the lock
        m_handler = nullptr;
    }
    if (!first)
        return;
    Common::SmartPtr<net::IOneShotTimer> deadline;
    const Common::SmartPtr<socketio::SelectReactor> reactor = getReactor();
    {
        Common::AutoLock guard(m_channelLock);
        if (m_protocol->connection() && getSocket() != -1 && m_alive)
        {
            try
            {
                m_protocol->sendCloseFrame();
                // The reactor reads the peer's answer; without one the timer ends the connection.
                if (flushWriteToSocket() && m_alive && reactor)
                {
                    const Common::SmartPtr<WebSocketChannel> self(this);
                    deadline = net::IOneShotTimer::create(kHandshakeTimeoutMilliseconds, [self] {
                        LOG4CXX_INFO(self->m_logger, "close[" << self->m_description
                                                              << "]: no answer to the closing "
                                                                 "handshake after "
                                                              << kHandshakeTimeoutMilliseconds << " ms, terminating");
                        self->finishClose();
                    });
                    m_closeDeadline = deadline;
                }
            }
            catch (const websocketpp::exception& e)
            {
                TRELLON_LOG_THROTTLED(m_logger, log4cxx::Level::getWarn(),
                                      "close[" << m_description << "]: got websocket error: " << e.what());
            }
            catch (const std::exception& e)
            {
                // Logged where it was made (InternalException); the socket is closed all the same.
                LOG4CXX_DEBUG(m_logger, "close[" << m_description << "]: " << e.what());
            }
        }
    }
    if (deadline)
    {
        try
        {
            deadline->start(reactor.get());
            // The reactor looks at the channel again: it reads the answer from now on.
            interestChanged();
            return;
        }
        catch (const std::exception& e)
        {
            LOG4CXX_WARN(m_logger, "close[" << m_description << "]: the closing handshake cannot be timed (" << e.what()
                                            << "), terminating");
        }
    }
    finishClose();
}

void WebSocketChannel::finishClose()
{
    if (m_closeFinished.exchange(true))
        return;
    Common::SmartPtr<net::IOneShotTimer> deadline;
    {
        Common::AutoLock guard(m_channelLock);
        deadline = m_closeDeadline;
        m_closeDeadline = nullptr;
    }
    // The timer's callback holds the channel: the cycle ends here.
    if (deadline)
        deadline->cancel();
    leaveReactor();
    Common::AutoLock guard(m_channelLock);
    if (m_alive)
    {
        try
        {
            m_protocol->endInput(); // a connection still reading holds itself through that read
        }
        catch (const std::exception& e)
        {
            LOG4CXX_DEBUG(m_logger, "close[" << m_description << "]: " << e.what());
        }
    }
    releaseTransport();
    if (getSocket() != -1)
    {
        // What was sent (the close frame above all) reaches the peer rather than a reset.
        socketio::closeWithoutReset(getSocket());
    }
    closeSocket();
}

void WebSocketChannel::serveClosing(const socketio::EventMask& events)
{
    bool done = false;
    {
        Common::AutoLock guard(m_channelLock);
        if (getSocket() == -1)
            return;
        if ((events & socketio::EventRead) || m_inputHeld)
            done = readDataFromSocketToWebSocket() != Outcome::Continue;
        if (!flushWriteToSocket())
            done = true;
        // The library ended the connection once the peer answered (a server) or the peer ended it.
        done = done || !m_alive;
    }
    if (done)
        finishClose();
}

net::IWriteDataStream* WebSocketChannel::getWriteDataStream()
{
    return this;
}

void WebSocketChannel::notifyInterestChanged()
{
    interestChanged();
}

net::IChannelHandler* WebSocketChannel::getChannelHandler() const
{
    Common::AutoLock guard(m_handlerLock);
    return m_handler.get();
}

void WebSocketChannel::setChannelHandler(net::IChannelHandler* handler)
{
    LOG4CXX_TRACE(m_logger, "setChannelHandler[" << m_description << "]()");
    Common::SmartPtr<net::IChannelHandler> old;
    Common::AutoLock guard(m_handlerLock);
    old = m_handler; // released after the lock
    m_handler = handler;
}

Common::SmartPtr<net::IChannelHandler> WebSocketChannel::currentHandler() const
{
    Common::AutoLock guard(m_handlerLock);
    return m_handler;
}

bool WebSocketChannel::onReactorThread() const
{
    const Common::SmartPtr<socketio::SelectReactor> reactor = getReactor();
    return reactor && reactor->isLoopThread();
}

socketio::EventMask WebSocketChannel::interestingEvents()
{
    // Closing: only the peer's answer is read, and what is left of the close frame written.
    if (m_closedLocally)
        return socketio::EventRead | (m_hasOutput ? socketio::EventWrite : 0);
    if (m_failed)
        return socketio::EventRead | socketio::EventWrite; // an event soon, which ends the channel
    const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
    try
    {
        socketio::EventMask events = 0;
        const bool reading = m_payloads.mayReadMore(handler.get());
        if (reading)
            events |= socketio::EventRead;
        // TLS may hold input the socket will not show: a write event reads it.
        if (m_hasOutput || (m_inputHeld && reading))
            events |= socketio::EventWrite;
        if (!handler)
            return events;
        // Payloads in no socket any more (they came with the opening handshake, or the handler
        // stopped taking them) are handed over by a write event once the handler wants them.
        if (m_payloads.size() > 0 && !handler->wantsToRead())
            m_deliveryPending = true;
        else if (m_deliveryPending)
            events |= socketio::EventWrite;
        if (handler->hasDataToWrite())
            events |= socketio::EventWrite;
        return events;
    }
    catch (...)
    {
        Common::logCaughtException(m_logger, "hasDataToWrite[" + m_description + "]");
    }
    m_failed = true;
    return socketio::EventRead | socketio::EventWrite;
}

bool WebSocketChannel::onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now)
{
    stampEvent(now);
    if (m_closedLocally)
    {
        try
        {
            serveClosing(events);
        }
        catch (...)
        {
            Common::logCaughtException(m_logger, "onEvents[" + m_description + "]");
            finishClose();
        }
        return true; // finishClose let go of the reactor already
    }
    if (m_failed)
    {
        tellHandlerOfError();
        return false;
    }
    Outcome outcome = Outcome::Failed;
    try
    {
        outcome = handleEvents(events, currentHandler());
    }
    catch (...)
    {
        Common::logCaughtException(m_logger, "onEvents[" + m_description + "]");
        outcome = Outcome::Failed;
    }
    if (m_closedLocally)
        return true; // closed by its handler, which the reactor serves as a closing channel from now on
    if (outcome == Outcome::Continue)
        return true;
    if (outcome == Outcome::PeerClosed)
    {
        try
        {
            tellHandler(Outcome::PeerClosed);
        }
        catch (...)
        {
            Common::logCaughtException(m_logger, "onClose[" + m_description + "]");
        }
    }
    else
        tellHandlerOfError();
    return false;
}

WebSocketChannel::Outcome WebSocketChannel::handleEvents(const socketio::EventMask& events,
                                                         const Common::SmartPtr<net::IChannelHandler>& handler)
{
    if ((events & socketio::EventRead) || (m_inputHeld && m_payloads.mayReadMore(handler.get())))
    {
        Outcome outcome;
        {
            Common::AutoLock guard(m_channelLock);
            outcome = readDataFromSocketToWebSocket();
            // Frames the library answered on its own (pong, the close reply) leave at once.
            if (m_hasOutput && getSocket() != -1 && !flushWriteToSocket() && outcome == Outcome::Continue)
                outcome = Outcome::Failed;
            if (outcome == Outcome::Continue && !m_alive)
                outcome = closedOutcome();
        }
        if (outcome != Outcome::Continue)
            return outcome;
        deliverMessages(handler);
        if (m_closedLocally)
            return Outcome::Continue;
    }
    if (events & socketio::EventWrite)
    {
        deliverMessages(handler);
        if (m_closedLocally)
            return Outcome::Continue;
        if (handler && handler->hasDataToWrite())
        {
            handler->onWrite(this);
            if (m_closedLocally)
                return Outcome::Continue;
        }
        Common::AutoLock guard(m_channelLock);
        if (!flushWriteToSocket())
            return Outcome::Failed;
    }
    return Outcome::Continue;
}

void WebSocketChannel::deliverMessages(const Common::SmartPtr<net::IChannelHandler>& handler)
{
    if (!handler)
        return;
    // A handler that takes nothing is not called again until more arrives; one that stopped
    // wanting them is offered them once it wants them again.
    m_deliveryPending = m_payloads.deliver(*handler, this, [&] { return !m_closedLocally && handler->wantsToRead(); });
}

int WebSocketChannel::recv(int size, void* buffer)
{
    LOG4CXX_TRACE(m_logger, "recv[" << m_description << "]( nMaxSize = " << size << ", data = " << buffer << ")");
    return m_payloads.take(size, buffer);
}

int WebSocketChannel::send(int size, const void* data)
{
    LOG4CXX_TRACE(m_logger, "send[" << m_description << "]( nMaxSize = " << size << ", data = " << data << ")");
    Common::AutoLock guard(m_channelLock);
    // Bytes taken now could never reach the peer.
    if (!m_protocol->isOpen() || getSocket() == -1)
        return -1;
    const int64_t free = m_outputBuffer.writeAvailable();
    if (free <= kSendReserve || size <= 0)
        return 0;
    const int count = static_cast<int>(std::min<int64_t>(size, free - kSendReserve));
    const bool wasEmpty = m_outputBuffer.readAvailable() == 0;
    const std::error_code error = m_protocol->sendBinary(data, static_cast<size_t>(count));
    if (error)
    {
        LOG4CXX_DEBUG(m_logger, "send[" << m_description << "]: " << error.message());
        return -1;
    }
    // Older bytes wait for the next write event, which the reactor watches for while they do.
    if (wasEmpty && !flushWriteToSocket())
        return -1;
    // A reactor that last looked while the ring was empty watches reading only: it must look
    // again now, not after its select time-out.
    if (m_hasOutput && !onReactorThread())
        interestChanged();
    return count;
}

void WebSocketChannel::onWebSocketOpen()
{
    LOG4CXX_INFO(m_logger, "onWebSocketOpen[" << m_description << "]()");
    m_finished = true;
    m_alive = true;
}

void WebSocketChannel::onWebSocketClose()
{
    LOG4CXX_INFO(m_logger, "onWebSocketClose[" << m_description << "]()");
    m_alive = false;
}

void WebSocketChannel::onWebSocketFail()
{
    LOG4CXX_INFO(m_logger, "onWebSocketFail[" << m_description << "]()");
    m_protocol->noteFailure(m_protocol->connection());
    m_finished = true;
    m_alive = false;
}

void WebSocketChannel::onWebSocketMessage(std::string&& payload, bool binary)
{
    LOG4CXX_TRACE(m_logger, "onWebSocketMessage[" << m_description << "]( binary = " << binary << " )");
    if (!binary || payload.empty())
        return;
    try
    {
        m_payloads.push(std::move(payload));
        m_deliveryPending = true;
    }
    catch (const std::exception& e)
    {
        LOG4CXX_INFO(m_logger, "exception caught during onWebSocketMessage: " << e.what());
    }
}

std::error_code WebSocketChannel::onWebSocketWrite(const char* data, size_t length)
{
    LOG4CXX_TRACE(m_logger, "onWebSocketWrite[" << m_description << "]( data = " << static_cast<const void*>(data)
                                                << ", maxSize = " << length
                                                << " ), m_OutputBuffer=" << m_outputBuffer.toString());
    const int64_t written = m_outputBuffer.write(data, static_cast<int64_t>(length));
    outputChanged();
    if (written != static_cast<int64_t>(length))
    {
        TRELLON_LOG_THROTTLED(internalExceptionLogger(), log4cxx::Level::getWarn(), overflowText());
        throw InternalException(overflowText(), false);
    }
    return std::error_code();
}

void WebSocketChannel::tellHandler(Outcome outcome)
{
    m_endNotice.tell(currentHandler(), outcome == Outcome::PeerClosed);
}

void WebSocketChannel::tellHandlerOfError()
{
    m_endNotice.tellFailure(currentHandler(), m_logger, m_description);
}

void WebSocketChannel::onDropped()
{
    if (m_closedLocally)
        finishClose();
    else
        tellHandlerOfError();
}

} // namespace websocket
