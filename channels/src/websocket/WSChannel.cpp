#include "websocket/WSChannel.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "Common/Time.h"
#include "net/InternalException.h"
#include "net/LogThrottle.h"
#include "net/Redaction.h"
#include "net/URI.h"
#include "socketio/ISelectEventSubscriber.h"
#include "socketio/ReactorThread.h"
#include "socketio/SelectReactor.h"
#include "socketio/socket_options.h"
#include "websocket/InternalException.h"
#include "websocket/LoggerConfig.h"
#include "websocket/ProtocolSession.h"

#include <websocketpp/connection.hpp>
#include <websocketpp/endpoint.hpp>
#include <websocketpp/uri.hpp>

#include <log4cxx/logger.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace websocket {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.WSChannel")

// The largest payload of one message that send makes.
constexpr size_t kMaxMessageSize = 65536;
// The smallest bound of the frame bytes queued for the peer: room for the answer to the opening
// handshake and a few control frames.
constexpr size_t kMinimalQueueBound = 4096;
// What send leaves free below the bound for the frames the library answers on its own (a pong or a
// close frame takes at most 131 bytes), and the largest header of a frame send makes.
constexpr size_t kControlReserve = 512;
constexpr size_t kFrameHeaderSize = 14;
// The first byte of a close frame: the final frame of its message (control frames are never split),
// opcode 8, no extension bits.
constexpr unsigned char kCloseFrameStart = 0x88;

static_assert(ChannelConfig::max_message_size == WSChannel::kMessageLimit,
              "the endpoint's largest message is the channel's established limit");

// The head of a request for a TRACE line: each part the client chose escaped (and so cut) on its
// own, the line ends shown as escapes, credentials and cookies hidden.
std::string describeRequestHead(const websocketpp::http::parser::request& request)
{
    using Common::Redaction;
    const char* const lineEnd = "\\x0d\\x0a";
    std::string text = Redaction::escapeForLog(request.get_method()) + " " +
                       Redaction::escapeClientUriForLog(request.get_uri()) + " " +
                       Redaction::escapeForLog(request.get_version()) + lineEnd;
    for (const auto& header : request.get_headers())
    {
        std::string name = header.first;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const bool secret = name == "authorization" || name == "proxy-authorization" || name == "cookie";
        text += Redaction::escapeForLog(header.first) + ": " +
                (secret ? std::string(Redaction::kMask) : Redaction::escapeForLog(header.second)) + lineEnd;
    }
    return text;
}

// The path and query of a request target: an absolute target ("ws://user:secret@host/model?x")
// gives what follows its authority, so that neither its user info nor its host reaches the
// channel's URI or a log line.
std::string originForm(const std::string& target)
{
    const std::string::size_type scheme = target.find("://");
    if (target.empty() || target[0] == '/' || scheme == std::string::npos)
        return target;
    const std::string::size_type path = target.find_first_of("/?#", scheme + 3);
    if (path == std::string::npos || target[path] == '#')
        return "/";
    const std::string rest = target.substr(path, target.find('#', path) - path);
    return rest[0] == '/' ? rest : "/" + rest;
}

// The library keeps the request target as the connection's resource, which its access lines and
// the channel's URI show: an absolute target is cut to its origin form there.
template <typename ConnectionPtr>
void useOriginForm(const ConnectionPtr& connection)
{
    const websocketpp::uri_ptr location = connection->get_uri();
    if (!location)
        return;
    const std::string resource = originForm(location->get_resource());
    if (resource != location->get_resource())
        connection->set_uri(std::make_shared<websocketpp::uri>(location->get_secure(), location->get_host(),
                                                               location->get_port_str(), resource));
}

// The system sizes the socket's buffers where the option is 0; the channel's own take a fixed size.
size_t sizeOption(int32_t value)
{
    return static_cast<size_t>(value > 0 ? value : net::SocketOptions::kOwnBufferSize);
}

using ChannelEndpoint = ProtocolSession::Endpoint;

} // namespace

WSChannel::WSChannel(size_t maxPendingBytes, size_t receiveBufferSize, bool secure, bool server, size_t maxMessageSize)
    : m_condition(&m_lock),
      m_protocol(new ProtocolSession(server, secure)),
      m_maxPendingBytes(maxPendingBytes),
      m_queueBound(std::max(maxPendingBytes, kMinimalQueueBound)),
      m_maxMessageSize(maxMessageSize > 0 ? maxMessageSize : 1),
      m_secure(secure),
      m_closing(false),
      m_established(false),
      m_finished(false),
      m_alive(false),
      m_refusedOversized(false),
      m_receiveBuffer(receiveBufferSize),
      m_payloads(m_receiveBuffer.size()),
      m_writeOffset(0),
      m_nTotalBytesPending(0),
      m_ending(Ending::None),
      m_underlyingEnded(false),
      m_deliveryPending(false),
      m_deadlineArming(0)
{
    LOG4CXX_TRACE(logger(), "ctor");
    Common::AutoLock guard(m_lock);
    installHandlers();
}

Common::SmartPtr<WSChannel> WSChannel::create(const socketio::socket_options& options, bool secure, bool server)
{
    return Common::SmartPtr<WSChannel>(new WSChannel(
        sizeOption(options.sendBufferSize), sizeOption(options.receiveBufferSize), secure, server, kMaxMessageSize));
}

WSChannel::~WSChannel()
{
    LOG4CXX_TRACE(logger(), "dtor");
    // A connection still waiting for input holds itself through its pending read.
    Common::AutoLock guard(m_lock);
    if (m_protocol->connection())
    {
        try
        {
            terminateConnection();
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "dtor");
        }
    }
}

// The library runs these only inside the channel's own calls into it, which hold the lock; the
// analysis cannot follow a call through the library, so the callbacks state it themselves.
void WSChannel::installHandlers()
{
    ChannelEndpoint& endpoint = m_protocol->endpoint();
    endpoint.set_open_handler([this](websocketpp::connection_hdl) NO_THREAD_SAFETY_ANALYSIS { onWebSocketOpen(); });
    endpoint.set_fail_handler([this](websocketpp::connection_hdl handle)
                                  NO_THREAD_SAFETY_ANALYSIS { onWebSocketFail(handle); });
    endpoint.set_close_handler([this](websocketpp::connection_hdl handle)
                                   NO_THREAD_SAFETY_ANALYSIS { onWebSocketClose(handle); });
    endpoint.set_message_handler(
        [this](websocketpp::connection_hdl, ChannelEndpoint::message_ptr message) NO_THREAD_SAFETY_ANALYSIS {
            // The library is done with the payload: it moves into the queue.
            onWebSocketMessage(std::move(message->get_raw_payload()),
                               message->get_opcode() == websocketpp::frame::opcode::binary);
        });
    endpoint.set_write_handler([this](websocketpp::connection_hdl, const char* data, size_t length)
                                   NO_THREAD_SAFETY_ANALYSIS { return onWebSocketWrite(data, length); });
    endpoint.set_shutdown_handler([this](websocketpp::connection_hdl)
                                      NO_THREAD_SAFETY_ANALYSIS { return onWebSocketShutdown(); });
    endpoint.set_validate_handler([this](websocketpp::connection_hdl handle)
                                      NO_THREAD_SAFETY_ANALYSIS { return onWebSocketValidate(handle); });
    endpoint.set_http_handler([this](websocketpp::connection_hdl handle)
                                  NO_THREAD_SAFETY_ANALYSIS { onWebSocketHTTP(handle); });
}

void WSChannel::constructURIs(const char* localURI, const char* remoteURI)
{
    net::URI local = net::URI::FromString(localURI);
    local.setScheme(m_secure ? "wss" : "ws");
    const net::URI remote = net::URI::FromString(remoteURI);
    m_localURI = local.ToString();
    m_remoteURI = remote.ToString();
    describeEndPoints();
}

void WSChannel::describeEndPoints()
{
    // A server's local URI ends in the resource its client asked for; a client's remote URI is the
    // one it was given, whose password may hold what ends an authority.
    m_description = Common::Redaction::escapeClientUriForLog(m_localURI) + " <-> " +
                    Common::Redaction::escapeForLog(Common::Redaction::maskUriCredentials(m_remoteURI));
}

void WSChannel::takeRequestedResource(const std::string& resource)
{
    // The request line always carries a resource; "/" alone is how a client asks for none, the
    // same as a "tcp" URI without a path.
    if (resource.empty() || resource == "/")
        return;
    net::URI local = net::URI::FromString(m_localURI);
    const std::string::size_type question = resource.find('?');
    local.setPath(resource.substr(0, question));
    if (question != std::string::npos)
        local.setQuery(resource.substr(question + 1));
    m_localURI = local.ToString();
    describeEndPoints();
}

void WSChannel::open(net::IChannel* channel, const char* uri, int timeoutMs)
{
    const std::string shownURI = net::maskUriSecrets(uri);
    LOG4CXX_INFO(logger(), "open( szURI = '" << shownURI << "', timeoutMs = " << timeoutMs << " )");
    const Common::SmartPtr<net::IChannel> given(channel);
    std::exception_ptr failure;
    {
        Common::AutoLock guard(m_lock);
        try
        {
            openLocked(given, uri, shownURI, timeoutMs);
        }
        catch (...)
        {
            failure = std::current_exception();
            dropUnderlyingChannel();
        }
    }
    if (failure)
        abandonStart(given, failure);
    settle();
}

void WSChannel::openLocked(const Common::SmartPtr<net::IChannel>& given, const char* uri, const std::string& shownURI,
                           int timeoutMs)
{
    m_underlyingChannel = given;
    constructURIs(given->getLocalURI(), uri);
    m_finished = false;
    m_protocol->connect(uri);
    const ChannelEndpoint::connection_ptr connection = m_protocol->connection();
    // A peer that ended the connection below as soon as it was made has been heard already.
    if (m_underlyingEnded)
        terminateConnection();

    // The reactor thread brings the answer in through onRead while the wait lets the lock go.
    const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(timeoutMs);
    while (!m_finished)
    {
        if (m_condition.WaitForTimeout(deadline) && !m_finished)
            throw InternalException(
                "timeout while waiting for connection handshake to complete with '" + shownURI + "'", true);
    }
    if (!m_alive)
        throw InternalException(m_protocol->handshakeFailureText(connection), true);
}

void WSChannel::abandonStart(const Common::SmartPtr<net::IChannel>& given, std::exception_ptr failure)
{
    // Closed after the lock is let go: the close waits for the reactor thread, which may be
    // waiting for the lock in onRead.
    given->close();
    settle();
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const websocketpp::exception& e)
    {
        throw InternalException(e.what(), true);
    }
}

void WSChannel::nameEndPoints(const net::IChannel& underlyingChannel)
{
    Common::AutoLock guard(m_lock);
    constructURIs(underlyingChannel.getLocalURI(), underlyingChannel.getRemoteURI());
    m_place = underlyingChannel.clientPlace();
}

void WSChannel::accept(net::IChannel* underlyingChannel, socketio::SelectReactor* reactor)
{
    // A connection's record is the access line its handler writes.
    LOG4CXX_DEBUG(logger(),
                  "accept( underlyingChannel = '" << net::maskUriSecrets(underlyingChannel->getRemoteURI()) << "' )");
    const Common::SmartPtr<net::IChannel> given(underlyingChannel);
    Common::SmartPtr<net::IOneShotTimer> deadline;
    std::exception_ptr failure;
    {
        Common::AutoLock guard(m_lock);
        try
        {
            deadline = acceptLocked(given, reactor);
        }
        catch (...)
        {
            failure = std::current_exception();
            dropUnderlyingChannel();
        }
    }
    if (failure)
        abandonStart(given, failure);
    startDeadline(deadline);
}

Common::SmartPtr<net::IOneShotTimer> WSChannel::acceptLocked(const Common::SmartPtr<net::IChannel>& given,
                                                             socketio::SelectReactor* reactor)
{
    m_underlyingChannel = given;
    if (m_established)
        given->markEstablished();
    m_reactor = reactor;
    constructURIs(given->getLocalURI(), given->getRemoteURI());
    // A peer nobody knows yet may make the channel hold no more than a handshake object.
    m_protocol->accept(m_established ? kMessageLimit : kUnestablishedMessageLimit);
    if (!m_established)
        m_protocol->boundFrames(kUnestablishedFrameBytes);
    const Common::SmartPtr<net::IOneShotTimer> deadline = armDeadline();
    m_protocol->connection()->start();
    // Until the underlying channel holds the channel as its handler, nobody else may.
    Common::AutoLock guard(m_handlerLock);
    m_acceptReference = this;
    return deadline;
}

void WSChannel::markEstablished()
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "markEstablished[" << m_description << "]()");
    m_established = true;
    if (m_protocol->connection())
        m_protocol->connection()->set_max_message_size(kMessageLimit);
    m_protocol->unboundFrames();
    // The channel below reads for an established connection from now on too.
    if (m_underlyingChannel)
        m_underlyingChannel->markEstablished();
}

const char* WSChannel::getLocalURI() const
{
    return m_localURI.c_str();
}

const char* WSChannel::getRemoteURI() const
{
    return m_remoteURI.c_str();
}

const char* WSChannel::ToString() const
{
    return m_description.c_str();
}

void WSChannel::close()
{
    Common::SmartPtr<net::IOneShotTimer> deadline;
    // Let go of after both locks: the handler's last reference may close what it holds.
    Common::SmartPtr<net::IChannelHandler> old;
    {
        Common::AutoLock guard(m_lock);
        LOG4CXX_DEBUG(logger(), "close[" << m_description << "]()");
        {
            Common::AutoLock handlerGuard(m_handlerLock);
            old = m_handler;
            m_handler = nullptr;
        }
        if (m_protocol->connection() && !m_closing.exchange(true))
        {
            try
            {
                // Sent here, or queued for the reactor, which then waits for the answer.
                m_protocol->sendCloseFrame();
                endClosingOnceWritten();
                if (m_protocol->connection())
                    deadline = armDeadline();
            }
            catch (const websocketpp::exception& e)
            {
                // Not open (yet): there is no closing handshake to run.
                LOG4CXX_DEBUG(logger(), "close[" << m_description << "]: " << e.what() << ", terminating");
                terminateConnection();
            }
            catch (const std::exception& e)
            {
                TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                      "close[" << m_description << "]: exception occured: " << e.what());
                terminateConnection();
            }
        }
    }
    startDeadline(deadline);
    settle();
    releaseAcceptReference();
}

bool WSChannel::peerEndedSending()
{
    Common::SmartPtr<net::IChannel> below;
    {
        // Taken first: an end the library is handling meanwhile (a close frame's, whose handler
        // tells of it once the channel below is let go) is over once the lock is had. Under it
        // nothing is read from below either, so what lies there follows what was fed.
        Common::AutoLock guard(m_lock);
        below = m_underlyingChannel;
        unsigned char first = 0;
        if (!m_peerEnded && below && m_protocol->isOpen() && m_protocol->betweenFrames() &&
            below->peekReceived(1, &first) == 1 && first == kCloseFrameStart)
            m_peerEnded = true; // its close frame has arrived, not read yet
    }
    if (m_peerEnded)
        return true;
    // Kept: the channel below tells of its end only while it is open.
    if (below && below->peerEndedSending())
        m_peerEnded = true;
    return m_peerEnded;
}

void WSChannel::acknowledgeReceived()
{
    if (const Common::SmartPtr<net::IChannel> below = underlyingChannel())
        below->acknowledgeReceived();
}

void WSChannel::endClosingOnceWritten()
{
    if (m_inputEnded && m_closing && m_writeBuffer.empty() && m_protocol->connection())
    {
        LOG4CXX_DEBUG(logger(), "close[" << m_description
                                         << "]: the peer sends no more, so no answer to the close frame can come; "
                                            "ending the connection");
        m_protocol->terminateAfterClose();
        dropUnderlyingChannel();
    }
}

net::IWriteDataStream* WSChannel::getWriteDataStream()
{
    return this;
}

void WSChannel::notifyInterestChanged()
{
    interestChanged();
}

net::IChannelHandler* WSChannel::getChannelHandler() const
{
    Common::AutoLock guard(m_handlerLock);
    return m_handler.get();
}

void WSChannel::setChannelHandler(net::IChannelHandler* handler)
{
    LOG4CXX_TRACE(logger(), "setChannelHandler[" << ToString() << "]()");
    {
        Common::SmartPtr<net::IChannelHandler> old;
        Common::AutoLock guard(m_handlerLock);
        old = m_handler;
        m_handler = handler;
        ++m_handlerGeneration;
    }
    if (!handler)
        return;
    // Payloads that came with the end of the handshake are in no socket any more.
    if (m_payloads.size() > 0)
    {
        m_deliveryPending = true;
        interestChanged();
    }
}

Common::SmartPtr<net::IChannelHandler> WSChannel::currentHandler() const
{
    Common::AutoLock guard(m_handlerLock);
    return m_handler;
}

Common::SmartPtr<net::IReactor> WSChannel::drivenBy() const
{
    return reactor();
}

Common::SmartPtr<socketio::SelectReactor> WSChannel::reactor() const
{
    Common::AutoLock guard(m_lock);
    return reactorLocked();
}

Common::SmartPtr<socketio::SelectReactor> WSChannel::reactorLocked() const
{
    if (m_reactor)
        return m_reactor;
    auto* subscriber = dynamic_cast<socketio::ISelectEventSubscriber*>(m_underlyingChannel.get());
    return subscriber ? subscriber->getReactor() : nullptr;
}

Common::SmartPtr<net::IChannel> WSChannel::underlyingChannel() const
{
    Common::AutoLock guard(m_lock);
    return m_underlyingChannel;
}

void WSChannel::interestChanged()
{
    if (const Common::SmartPtr<net::IChannel> below = underlyingChannel())
        below->notifyInterestChanged();
}

void WSChannel::releaseAcceptReference()
{
    Common::SmartPtr<WSChannel> reference;
    Common::AutoLock guard(m_handlerLock);
    // Never the last reference here: the caller holds one (the underlying channel its handler).
    reference = m_acceptReference;
    m_acceptReference = nullptr;
}

Common::SmartPtr<net::IOneShotTimer> WSChannel::armDeadline()
{
    disarmDeadline();
    // A channel below that no reactor drives (a test's or a fuzz target's double) is not timed.
    if (!reactorLocked())
        return nullptr;
    const unsigned arming = ++m_deadlineArming;
    const Common::SmartPtr<WSChannel> self(this);
    m_deadline = net::IOneShotTimer::create(kHandshakeTimeoutMilliseconds,
                                            [self, arming] { self->endOverdueHandshake(arming); });
    return m_deadline;
}

void WSChannel::startDeadline(const Common::SmartPtr<net::IOneShotTimer>& timer)
{
    if (!timer)
        return;
    try
    {
        const Common::SmartPtr<socketio::SelectReactor> own = reactor();
        if (!own)
            throw net::InternalException("the channel below left its reactor", false);
        timer->start(own.get());
        return;
    }
    catch (const std::exception& e)
    {
        LOG4CXX_WARN(logger(), "startDeadline[" << m_description << "]: the handshake cannot be timed (" << e.what()
                                                << "), terminating");
    }
    {
        Common::AutoLock guard(m_lock);
        if (m_deadline == timer)
            terminateConnection();
    }
    settle();
}

void WSChannel::disarmDeadline()
{
    if (!m_deadline)
        return;
    m_toCancel = m_deadline;
    m_deadline = nullptr;
}

void WSChannel::endOverdueHandshake(unsigned arming)
{
    ASSERT_ON_REACTOR_THREAD();
    {
        Common::AutoLock guard(m_lock);
        if (arming != m_deadlineArming || !m_deadline)
            return;
        LOG4CXX_DEBUG(logger(), "endOverdueHandshake[" << m_description << "]: no end of the "
                                                       << (m_closing ? "closing" : "opening") << " handshake after "
                                                       << kHandshakeTimeoutMilliseconds << " ms, terminating");
        if (!m_closing && !m_finished)
            m_openingFailure = "not complete in " + std::to_string(kHandshakeTimeoutMilliseconds) + " ms";
        terminateConnection();
    }
    settle();
    // An accepted channel whose peer never finished a TLS handshake has had no event from below
    // that would let go of the reference it holds to itself; the timer's holds it until this returns.
    releaseAcceptReference();
}

void WSChannel::dropUnderlyingChannel()
{
    if (!m_underlyingChannel)
        return;
    if (m_protocol->isServer() && m_openingBytes == 0)
        m_belowOpening = m_underlyingChannel->opening();
    m_toClose = m_underlyingChannel;
    m_underlyingChannel = nullptr;
}

void WSChannel::terminateConnection()
{
    LOG4CXX_TRACE(logger(), "terminateConnection[" << m_description << "]()");
    m_protocol->terminate();
    // Nothing is carried any more, also when the library had no read to end.
    dropUnderlyingChannel();
}

void WSChannel::settle()
{
    Common::SmartPtr<net::IChannel> toClose;
    Common::SmartPtr<net::IOneShotTimer> toCancel;
    Ending ending;
    {
        Common::AutoLock guard(m_lock);
        toClose = m_toClose;
        m_toClose = nullptr;
        toCancel = m_toCancel;
        m_toCancel = nullptr;
        ending = m_ending;
        m_ending = Ending::None;
    }
    // The timer's callback holds the channel: the cycle ends here.
    if (toCancel)
        toCancel->cancel();
    // What the library wrote last (a close frame, an HTTP answer) still reaches the peer.
    if (toClose)
        toClose->closeGracefully();
    if (ending == Ending::None)
        return;
    Common::SmartPtr<net::IChannelHandler> handler;
    {
        Common::AutoLock guard(m_handlerLock);
        handler = m_handler;
        m_handler = nullptr;
    }
    m_endNotice.tell(handler, ending == Ending::Closed);
}

net::ChannelOpening WSChannel::opening() const
{
    Common::AutoLock guard(m_lock);
    if (!m_protocol->isServer())
        return net::ChannelOpening();
    if (m_openingBytes == 0)
    {
        // The peer's bytes, if any, went no further than the channel below: its opening, which
        // may have run out of the upgrade's time instead of its own.
        net::ChannelOpening below = m_underlyingChannel ? m_underlyingChannel->opening() : m_belowOpening;
        if (below.name && !below.complete && below.failure.empty())
            below.failure = m_openingFailure;
        return below;
    }
    net::ChannelOpening opening;
    opening.name = "WebSocket upgrade";
    opening.bytes = m_openingBytes;
    opening.complete = m_opened;
    opening.failure = m_openingFailure;
    return opening;
}

bool WSChannel::hasDataToWrite()
{
    releaseAcceptReference();
    if (m_nTotalBytesPending.load() != 0)
        return true;
    const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
    if (!handler)
        return false;
    if (m_payloads.size() > 0)
    {
        // Offered again as soon as the handler wants them: nothing more comes from below until then.
        if (!handler->wantsToRead())
            m_deliveryPending = true;
        else if (m_deliveryPending)
            return true;
    }
    if (m_closing)
        return false;
    return handler->hasDataToWrite();
}

bool WSChannel::wantsToRead()
{
    // The handshakes are read whatever the handler wants; they are bounded by the library.
    if (!m_alive)
        return true;
    return m_payloads.mayReadMore(currentHandler().get());
}

void WSChannel::onRead(net::IReadDataStream* stream)
{
    releaseAcceptReference();
    {
        Common::AutoLock guard(m_lock);
        LOG4CXX_TRACE(logger(), "onRead[" << m_description << "](...)");
        const int capacity = static_cast<int>(std::min<size_t>(m_receiveBuffer.size(), INT_MAX));
        const int nRecv = stream->recv(capacity, m_receiveBuffer.data());
        if (nRecv > 0 && m_protocol->isServer() && !m_finished)
            m_openingBytes += static_cast<uint64_t>(nRecv);
        if (nRecv > 0)
        {
            try
            {
                m_protocol->feed(m_receiveBuffer.data(), static_cast<size_t>(nRecv), logger(), "onRead", m_description);
                if (m_protocol->refusedOversized() && !m_refusedOversized)
                    refuseOversizedMessage();
            }
            catch (const websocketpp::exception& e)
            {
                TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                      "onRead[" << m_description << "]: exception: " << e.what());
            }
        }
        else if (nRecv < 0)
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "onRead[" << m_description << "]: nRecv =  " << nRecv);
        else
            LOG4CXX_TRACE(logger(), "onRead[" << m_description << "]: nRecv =  0");
    }
    deliverMessages();
    settle();
}

void WSChannel::refuseOversizedMessage()
{
    m_refusedOversized = true;
    // A server's peer that is not established yet is still in its handshake, whose handler writes
    // the one record of the connection (the access line); past that, the peer of a working
    // connection broke its bound, as often as it connects.
    if (m_protocol->isServer() && !m_established)
        LOG4CXX_DEBUG(logger(), "onRead[" << m_description << "]: frames past " << kUnestablishedFrameBytes
                                          << " bytes before the connection was established; closing (1009)");
    else
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "onRead[" << m_description << "]: the peer sent a message past " << kMessageLimit
                                        << " bytes; closing (1009)");
}

void WSChannel::deliverMessages()
{
    const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
    if (!handler)
        return;
    // A handler that takes nothing is offered the rest at the next read, not again at once; one
    // that stopped wanting them (or was replaced) is offered them once it wants them again.
    m_deliveryPending =
        m_payloads.deliver(*handler, this, [&] { return currentHandler() == handler && handler->wantsToRead(); });
}

int WSChannel::recv(int size, void* buffer)
{
    return m_payloads.take(size, buffer);
}

int WSChannel::send(int size, const void* data)
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "send[" << m_description << "]( nMaxSize = " << size << " bytes)");
    // Bytes taken now could never reach the peer.
    if (m_closing || !m_protocol->isOpen())
        return -1;
    if (size <= 0)
        return 0;
    const char* bytes = static_cast<const char*>(data);
    size_t taken = 0;
    // Each piece fits below the bound with room left for the frames the library answers.
    const size_t room = m_queueBound - kControlReserve - kFrameHeaderSize;
    while (taken < static_cast<size_t>(size) && m_nTotalBytesPending.load() < std::min(m_maxPendingBytes, room))
    {
        const size_t piece =
            std::min({static_cast<size_t>(size) - taken, m_maxMessageSize, room - m_nTotalBytesPending.load()});
        const std::error_code error = m_protocol->sendBinary(bytes + taken, piece);
        if (error)
        {
            LOG4CXX_DEBUG(logger(), "send[" << m_description << "]: " << error.message());
            return taken > 0 ? static_cast<int>(taken) : -1;
        }
        taken += piece;
    }
    return static_cast<int>(taken);
}

void WSChannel::onWrite(net::IWriteDataStream* stream)
{
    releaseAcceptReference();
    bool drained = true;
    {
        Common::AutoLock guard(m_lock);
        LOG4CXX_TRACE(logger(), "onWrite[" << m_description << "](...)");
        while (!m_writeBuffer.empty())
        {
            const std::string& front = m_writeBuffer.front();
            const size_t left = front.size() - m_writeOffset;
            const int written =
                stream->send(static_cast<int>(std::min<size_t>(left, INT_MAX)), front.data() + m_writeOffset);
            // Nothing taken, or a failure that the underlying channel reports itself: the queue
            // stays as it is.
            if (written <= 0)
            {
                drained = false;
                break;
            }
            m_nTotalBytesPending -= static_cast<size_t>(written);
            if (static_cast<size_t>(written) < left)
            {
                m_writeOffset += static_cast<size_t>(written);
                drained = false;
                break;
            }
            m_writeBuffer.pop_front();
            m_writeOffset = 0;
        }
        endClosingOnceWritten();
    }
    deliverMessages();
    if (drained)
    {
        const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
        if (handler && !m_closing && handler->hasDataToWrite())
            handler->onWrite(this);
    }
    settle();
    endUnlessKeptHalfClosed();
}

void WSChannel::onClose()
{
    underlyingChannelEnded("onClose");
}

bool WSChannel::onInputEnded()
{
    releaseAcceptReference();
    {
        Common::AutoLock guard(m_lock);
        // A peer that sends no more can finish neither an opening nor a closing handshake.
        if (!m_protocol->isOpen() || m_closing)
            return false;
        LOG4CXX_DEBUG(logger(), "onInputEnded[" << m_description
                                                << "]: the peer ended its sending without a close "
                                                   "frame; what the handler sends still goes to it");
        m_inputEnded = true;
        m_peerEnded = true;
    }
    deliverMessages();
    return handlersKeepHalfClosed();
}

bool WSChannel::handlersKeepHalfClosed()
{
    // The payloads that came before the end are the handler's first.
    while (m_inputEnded && !m_closing && m_payloads.size() == 0 && m_askedHandler != m_handlerGeneration)
    {
        // Noted before it is asked: a handler it sets meanwhile is asked in its turn.
        m_askedHandler = m_handlerGeneration;
        const Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
        if (!handler || !handler->onInputEnded())
            return false;
    }
    return true;
}

void WSChannel::endUnlessKeptHalfClosed()
{
    if (handlersKeepHalfClosed())
        return;
    {
        Common::AutoLock guard(m_lock);
        terminateConnection();
    }
    settle();
}

void WSChannel::onError()
{
    underlyingChannelEnded("onError");
}

void WSChannel::underlyingChannelEnded(const char* label)
{
    releaseAcceptReference();
    {
        Common::AutoLock guard(m_lock);
        LOG4CXX_TRACE(logger(), label << "[" << m_description << "](...)");
        m_underlyingEnded = true;
        terminateConnection();
    }
    deliverMessages();
    settle();
}

void WSChannel::onWebSocketOpen()
{
    if (m_protocol->isServer() && m_protocol->connection())
        takeRequestedResource(m_protocol->connection()->get_resource());
    LOG4CXX_DEBUG(logger(), "onWebSocketOpen[" << m_description << "]()");
    m_opened = true;
    disarmDeadline();
    m_finished = true;
    m_alive = true;
    m_condition.Broadcast();
}

void WSChannel::onWebSocketFail(const std::weak_ptr<void>& handle)
{
    LOG4CXX_DEBUG(logger(), "onWebSocketFail[" << m_description << "]()");
    std::error_code error;
    const ChannelEndpoint::connection_ptr connection = m_protocol->endpoint().get_con_from_hdl(handle, error);
    m_protocol->noteFailure(connection);
    if (m_protocol->isServer() && m_openingFailure.empty())
        m_openingFailure = m_protocol->openingFailureText(connection);
    m_finished = true;
    m_alive = false;
    m_condition.Broadcast();
}

void WSChannel::onWebSocketClose(const std::weak_ptr<void>& handle)
{
    m_alive = false;
    m_condition.Broadcast();
    try
    {
        const ChannelEndpoint::connection_ptr connection = m_protocol->endpoint().get_con_from_hdl(handle);
        const websocketpp::close::status::value code = connection->get_remote_close_code();
        // The library's own code for a connection that ended without the peer's close frame.
        if (code != websocketpp::close::status::abnormal_close)
            m_peerEnded = true;
        // The peer chose the reason: it may hold line breaks.
        const std::string reason = Common::Redaction::escapeForLog(connection->get_remote_close_reason());
        if (code == websocketpp::close::status::normal)
        {
            LOG4CXX_DEBUG(logger(), "onWebSocketClose[" << m_description << "](): (" << code << ") "
                                                        << websocketpp::close::status::get_string(code) << ": "
                                                        << reason);
            m_ending = Ending::Closed;
        }
        else
        {
            // After a refused message the end is that refusal's, logged once (the library may end
            // the connection while it still reads the bytes that announced the message).
            if (m_protocol->refusedOversized(connection) && !m_refusedOversized)
                refuseOversizedMessage();
            // Closed here after the peer had ended its sending: no close frame could come back.
            if (m_refusedOversized || (m_inputEnded && m_closing))
                LOG4CXX_DEBUG(logger(), "onWebSocketClose[" << m_description << "](): (" << code << ") "
                                                            << websocketpp::close::status::get_string(code) << ": "
                                                            << reason);
            else
                TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                      "onWebSocketClose[" << m_description << "](): (" << code << ") "
                                                          << websocketpp::close::status::get_string(code) << ": "
                                                          << reason);
            m_ending = Ending::Failed;
        }
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "onWebSocketClose[" + m_description + "]");
        m_ending = Ending::Failed;
    }
}

void WSChannel::onWebSocketMessage(std::string&& payload, bool binary)
{
    LOG4CXX_TRACE(logger(), "onWebSocketMessage[" << m_description << "]( msg = ...)");
    if (!binary)
        return;
    try
    {
        m_payloads.push(std::move(payload));
    }
    catch (const std::exception& e)
    {
        LOG4CXX_INFO(logger(), "exception caught during onWebSocketMessage: " << e.what());
    }
}

std::error_code WSChannel::onWebSocketWrite(const char* data, size_t length)
{
    LOG4CXX_TRACE(logger(), "onWebSocketWrite[" << m_description << "]( data = " << static_cast<const void*>(data)
                                                << ", maxSize = " << length << " )");
    if (!m_underlyingChannel)
        return std::error_code(); // nothing carries the connection any more
    const Common::SmartPtr<socketio::SelectReactor> own = reactorLocked();
    const bool reactorThread = own && own->isLoopThread();
    if (m_writeBuffer.empty() && reactorThread)
    {
        const int written =
            m_underlyingChannel->getWriteDataStream()->send(static_cast<int>(std::min<size_t>(length, INT_MAX)), data);
        // A failed write is lost; the underlying channel reports its failure through its events.
        if (written < 0 || static_cast<size_t>(written) == length)
            return std::error_code();
        data += written;
        length -= static_cast<size_t>(written);
    }
    if (m_nTotalBytesPending.load() + length > m_queueBound)
    {
        // A peer that makes frames (pings above all) faster than it reads their answers.
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "onWebSocketWrite[" << m_description << "]: more than " << m_queueBound
                                                  << " bytes wait for the peer, ending the connection");
        return std::make_error_code(std::errc::no_buffer_space);
    }
    m_writeBuffer.emplace_back(data, length);
    m_nTotalBytesPending += length;
    LOG4CXX_TRACE(logger(),
                  "onWebSocketWrite[" << m_description << "]: m_nTotalBytesPending = " << m_nTotalBytesPending);
    // Takes only leaf locks: allowed under the channel lock.
    if (!reactorThread)
        m_underlyingChannel->notifyInterestChanged();
    return std::error_code();
}

std::error_code WSChannel::onWebSocketShutdown()
{
    LOG4CXX_TRACE(logger(), "onWebSocketShutdown[" << m_description << "]()");
    // Every end passes here; the close handler, which follows for an open connection, tells how it
    // ended. A connection that never opened (a failed, refused or overdue opening handshake) failed.
    if (m_ending == Ending::None)
        m_ending = Ending::Failed;
    disarmDeadline();
    dropUnderlyingChannel();
    return std::error_code();
}

bool WSChannel::onWebSocketValidate(const std::weak_ptr<void>& handle)
{
    std::error_code error;
    const ChannelEndpoint::connection_ptr connection = m_protocol->endpoint().get_con_from_hdl(handle, error);
    if (!connection)
        return true;
    useOriginForm(connection);
    if (logger()->isTraceEnabled())
        LOG4CXX_TRACE(logger(), "onWebSocketValidate[" << m_description << "]: request = "
                                                       << describeRequestHead(connection->get_request()));
    return true;
}

void WSChannel::onWebSocketHTTP(const std::weak_ptr<void>& handle)
{
    std::error_code error;
    const ChannelEndpoint::connection_ptr connection = m_protocol->endpoint().get_con_from_hdl(handle, error);
    if (!connection)
        return;
    useOriginForm(connection);
    if (logger()->isTraceEnabled())
        LOG4CXX_TRACE(logger(), "onWebSocketHTTP[" << m_description << "]: request = "
                                                   << describeRequestHead(connection->get_request()));
    connection->set_status(websocketpp::http::status_code::upgrade_required);
    m_openingFailure = "no upgrade asked for, answered 426";
}

} // namespace websocket
