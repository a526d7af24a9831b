#include "ZERB/connection/PassiveConnectionHandshake.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "ZERB/IResourceResolver.h"
#include "ZERB/connection/BaseConnection.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"
#include "ZERB/connection/StopAnswers.h"
#include "net/LogThrottle.h"
#include "net/URI.h"

#include <cstring>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.PassiveConnectionHandshake")

namespace {

// A peer that sends garbage makes this line as often as it likes: one throttle per result code (a
// code no side of the handshake makes shares one). The end of a channel is no fault of its own: a
// connection that closed without a byte is a balancer's health check or a port scan, and one that
// sent bytes has its access line.
void logUnhandledResult(const ResourceResult& result)
{
    if (result.code == ResourceResult::SocketClosed)
    {
        LOG4CXX_DEBUG(logger(), "not handling result: " << result.code << " : '"
                                                        << Common::Redaction::escapeForLog(result.text) << "'");
        return;
    }
    const log4cxx::LevelPtr warn = log4cxx::Level::getWarn();
    if (!logger()->isEnabledFor(warn))
        return;
    static net::LogThrottleKinds kinds;
    const bool known = result.code >= ResourceResult::NoCommonEncoding && result.code <= ResourceResult::Deferred;
    kinds.of(logger(), known ? std::to_string(result.code) : "other")
        .report(warn, "not handling result: " + std::to_string(result.code) + " : '" +
                          Common::Redaction::escapeForLog(result.text) + "'");
}

std::string byteCount(uint64_t bytes)
{
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The outcome of a connection that sent bytes but never a whole object, ended as ending says: "no
// whole request: <ending> after <n> bytes" for bytes that reached the handshake; for bytes that
// went no further than the channel's own opening (a TLS handshake, a WebSocket upgrade), what
// became of that: "the <opening> failed ('<why>') after <n> bytes", "<ending> in the <opening>
// after <n> bytes", or "<ending> after the <opening>". Empty when the peer sent nothing.
std::string withoutObject(const char* ending, uint64_t bytes, const net::ChannelOpening& opening)
{
    const std::string lead = "no whole request: ";
    if (bytes != 0)
        return lead + ending + " after " + byteCount(bytes);
    if (!opening.name)
        return std::string();
    if (opening.complete)
        return lead + ending + " after the " + opening.name;
    if (!opening.failure.empty())
        return lead + "the " + opening.name + " failed ('" + Common::Redaction::escapeForLog(opening.failure) +
               "') after " + byteCount(opening.bytes);
    return lead + ending + " in the " + opening.name + " after " + byteCount(opening.bytes);
}

// When channel was accepted: as its place says (the wait for its hand-over counts), else now.
Common::Time acceptedAt(net::IChannel* channel)
{
    const net::IClientPlace* place = channel ? channel->clientPlace() : nullptr;
    return place ? place->acceptedAt() : Common::Time::Now();
}

} // namespace

PassiveConnectionHandshake::PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread)
    : m_thread(thread),
      m_peer(channel ? channel->getRemoteURI() : ""),
      m_accepted(acceptedAt(channel)),
      m_closeWhenAnswered(false),
      m_deadlinePassed(false),
      m_answered(false),
      m_ended(false),
      m_decisionAwaited(false),
      m_decidedAtOnce(false),
      m_channelEnded(false),
      m_inputEnded(false)
{
    holdChannel(channel);
    m_place = channel ? channel->clientPlace() : nullptr;
}

PassiveConnectionHandshake::~PassiveConnectionHandshake()
{
    Common::AutoLock guard(m_lock);
    writeAccessLine(false);
}

void PassiveConnectionHandshake::onHandleRequest(const char* resource, const std::vector<std::string>& encodings)
{
    LOG4CXX_TRACE(logger(), "onHandleRequest");
    if (endedAlready())
        return;
    if (m_place)
        m_place->keep(nullptr);
    // A WebSocket client sends no resource here: it named it in its upgrade request, and the
    // accepted channel keeps it as the path and query of its local URI (which no other channel
    // has). The query stays: a rule matches the same text over every transport.
    std::string requested = resource ? resource : "";
    const char* local = channel() ? channel()->getLocalURI() : nullptr;
    if (requested.empty() && local && std::strstr(local, "://"))
        requested = net::URI::FromString(local).getPathAndQuery();
    AtOnceDecision decision = decideAtOnce(requested, encodings);
    if (decision.done == IResourceResolver::AtOnce::Decided)
    {
        answerAtOnce(requested, decision, m_inputEnded || channel()->peerStoppedReading());
        return;
    }
    // Acknowledged first, so that an end the client sends right behind its request comes now: a
    // start is then not begun for a client that has ended its sending.
    awaitDecision();
    if (decision.done == IResourceResolver::AtOnce::WouldDefer && (m_inputEnded || channel()->peerEndedSending()))
    {
        decision.answer = ConnectionHandshakeThread::endedSending();
        answerAtOnce(requested, decision, true);
        return;
    }
    if (!m_thread->queueRequest(this, requested.c_str(), encodings, m_peer.c_str(), decision.progress.get()))
        answerStopping();
}

void PassiveConnectionHandshake::onHandleProvide(const char* cookie, const std::vector<std::string>& encodings,
                                                 const std::vector<std::string>& redirects)
{
    LOG4CXX_TRACE(logger(), "onHandleProvide");
    if (endedAlready())
        return;
    if (m_place)
        m_place->keep(nullptr);
    awaitDecision();
    if (!m_thread->queueProvide(this, cookie, encodings, redirects))
        answerStopping();
}

bool PassiveConnectionHandshake::endedAlready() const
{
    // Its closer (a stop, a deadline) closes the channel right after letting go of it: an object read
    // meanwhile came too late for an answer, and the connection has had its record.
    if (m_ended)
        LOG4CXX_DEBUG(logger(), "ignoring what the peer sent as its connection closes");
    return m_ended;
}

void PassiveConnectionHandshake::answerStopping()
{
    m_decisionAwaited = false;
    const ResourceResult stopping = StopAnswers::stopping();
    answerAndClose(stopping, lineOfObject(AccessLog::answered(stopping)));
}

void PassiveConnectionHandshake::answerAndClose(const ResourceResult& result, std::unique_ptr<AccessLog::Line> line)
{
    m_closeWhenAnswered = true;
    awaitAnswerWritten(std::move(line));
    if (answeredWithoutChannel())
        return;
    m_factory = nullptr;
    sendResult(result);
}

void PassiveConnectionHandshake::awaitDecision()
{
    m_decisionAwaited = true;
    // A client that closes right after asking often has its end held back by its system until what
    // it sent is acknowledged (Nagle's rule): acknowledged now, the end comes before a start is
    // begun for it, not some 40 ms later.
    if (channel())
        channel()->acknowledgeReceived();
}

bool PassiveConnectionHandshake::holdEndedChannel()
{
    if (!m_decisionAwaited || !channel() || (!m_inputEnded && !channel()->peerEndedSending()))
        return false;
    LOG4CXX_DEBUG(logger(), "the peer ended its sending, then the connection; its request is still decided");
    m_channelEnded = true;
    if (!m_inputEnded.exchange(true))
        m_thread->queueInputEnded(this);
    return true;
}

bool PassiveConnectionHandshake::answeredWithoutChannel()
{
    m_decisionAwaited = false;
    if (!m_channelEnded)
        return false;
    writeAccessLine(false);
    end();
    return true;
}

void PassiveConnectionHandshake::onHandleResult(const ResourceResult& result)
{
    LOG4CXX_TRACE(logger(), "onHandleResult");
    if (result.code != ResourceResult::SocketClosed && endedAlready())
        return;
    // The channel has ended or failed: an answer not written yet reaches nobody, and a relay made
    // for it ends with its factory (here, on the reactor thread, whose closes wait for nothing).
    if (result.code == ResourceResult::SocketClosed)
    {
        writeAccessLine(false);
        m_factory = nullptr;
    }
    if (m_answered && result.code == ResourceResult::SocketClosed)
    {
        LOG4CXX_DEBUG(logger(), "the peer closed the connection after its answer");
        end();
        return;
    }
    if (result.code == ResourceResult::SocketClosed && holdEndedChannel())
        return;
    if (result.code == ResourceResult::SocketClosed && !objectReceived())
        endedWithoutObject(result);
    logUnhandledResult(result);
    switch (result.code)
    {
    case ResourceResult::ParseError:
    case ResourceResult::ProtocolError:
    case ResourceResult::VersionMismatch:
        if (channel())
        {
            m_factory = nullptr;
            m_closeWhenAnswered = true;
            awaitAnswerWritten(lineOfObject(AccessLog::answered(result)));
            sendResult(result);
            return;
        }
        // Past its bound: the reader has closed the channel unanswered.
        if (objectReceived())
            awaitAnswerWritten(lineOfObject(AccessLog::answered(result)));
        break;
    case ResourceResult::SocketClosed:
        end();
        return;
    case ResourceResult::Accepted:
    case ResourceResult::Redirect:
    case ResourceResult::Rejected:
        // An answer verb asks nothing, and nothing answers it.
        AccessLog::write(*lineOfObject(std::string("not answered: the peer sent ") +
                                       (result.code == ResourceResult::Accepted   ? "a 'result'"
                                        : result.code == ResourceResult::Redirect ? "a 'redirect'"
                                                                                  : "an 'error'")));
        break;
    default:
        break;
    }
    // The reader may have closed the channel itself (an object too large, a failed callback).
    if (!channel())
        end();
}

bool PassiveConnectionHandshake::onInputEnded()
{
    Common::AutoLock guard(m_lock);
    // Before its object is whole the peer has broken its handshake off; once its "redirect" or
    // "error" is written the exchange is over (the channel ends without a reset then).
    if (!objectReceived() || m_answered || !channel())
        return false;
    LOG4CXX_DEBUG(logger(), "the peer has ended its sending; its answer still goes to it");
    m_inputEnded = true;
    // It can send no call: a start for it is not begun, or is ended. A request decided here has
    // none.
    if (!m_decidedAtOnce)
        m_thread->queueInputEnded(this);
    return true;
}

bool PassiveConnectionHandshake::inputEnded() const
{
    if (m_inputEnded)
        return true;
    const Common::SmartPtr<net::IChannel> held = getChannel();
    return held && held->peerEndedSending();
}

void PassiveConnectionHandshake::endedWithoutObject(const ResourceResult& ending)
{
    if (channel() && channel()->refusedOversizedMessage())
    {
        // The channel refused the object before any of it arrived, as the reader refuses one past
        // its bound over the other transports: the same line, and no answer can reach the peer.
        awaitAnswerWritten(
            lineOfObject(AccessLog::answered(ResourceResult(ResourceResult::ProtocolError, kTooLargeText, 0))));
        writeAccessLine(false);
        return;
    }
    writeWithoutObject(ending.text == kSocketClosedText ? "the client closed" : "the connection failed", channel());
}

void PassiveConnectionHandshake::writeWithoutObject(const char* ending, const net::IChannel* held)
{
    try
    {
        AccessLog::Line line;
        line.peer = m_peer;
        line.namesResource = false;
        line.arrived = m_accepted;
        line.outcome = withoutObject(ending, bytesReceived(), held ? held->opening() : net::ChannelOpening());
        if (!line.outcome.empty())
            AccessLog::write(line);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "writing an access line");
    }
}

void PassiveConnectionHandshake::awaitAnswerWritten(std::unique_ptr<AccessLog::Line> line)
{
    writeAccessLine(false); // a line still waiting has lost its answer to this one
    m_accessLine = std::move(line);
    if (!channel())
        writeAccessLine(false);
}

void PassiveConnectionHandshake::writeAccessLine(bool delivered)
{
    if (!m_accessLine)
        return;
    const std::unique_ptr<AccessLog::Line> line = std::move(m_accessLine);
    try
    {
        if (delivered)
            AccessLog::write(*line);
        else
            AccessLog::writeUndelivered(*line);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "writing an access line");
    }
}

std::unique_ptr<AccessLog::Line> PassiveConnectionHandshake::lineOfObject(const std::string& outcome) const
{
    std::unique_ptr<AccessLog::Line> line(new AccessLog::Line);
    line->peer = m_peer;
    const std::string* const resource = resourceRead();
    line->namesResource = resource != nullptr;
    if (resource)
        line->resource = *resource;
    line->arrived = Common::Time::Now();
    line->outcome = outcome;
    return line;
}

bool PassiveConnectionHandshake::watchBegins()
{
    Watch queued = Watch::Queued;
    return m_watch.compare_exchange_strong(queued, Watch::Watched);
}

bool PassiveConnectionHandshake::endsWatch()
{
    Watch queued = Watch::Queued;
    return !m_watch.compare_exchange_strong(queued, Watch::EndedFirst);
}

void PassiveConnectionHandshake::keepPlace()
{
    Common::AutoLock guard(m_lock);
    if (!m_ended)
        keepPlaceEndable();
}

void PassiveConnectionHandshake::keepPlaceEndable()
{
    if (!m_place)
        return;
    // Held by the place until it is left: the handshake lets go of its channel, or the channel closes.
    const Common::SmartPtr<PassiveConnectionHandshake> self(this);
    m_place->keep([self] { self->endForAnother(); });
}

void PassiveConnectionHandshake::endForAnother()
{
    Common::SmartPtr<net::IChannel> channel;
    {
        Common::AutoLock guard(m_lock);
        if (m_ended || (objectReceived() && !m_answered))
            return;
        channel = end();
        // An answered request has had its line.
        if (channel && !objectReceived())
            writeWithoutObject((std::string("turned away (") + net::IClientPlace::kTakenAway + ")").c_str(),
                               channel.get());
    }
    if (!channel)
        return;
    LOG4CXX_DEBUG(logger(), "closing the connection from '" << m_peer << "': " << net::IClientPlace::kTakenAway);
    channel->closeGracefully();
}

void PassiveConnectionHandshake::leavePlace()
{
    if (m_place)
        m_place->leave();
}

Common::SmartPtr<net::IChannel> PassiveConnectionHandshake::end()
{
    leavePlace();
    Common::SmartPtr<net::IChannel> channel = releaseChannel();
    if (!m_ended)
    {
        m_ended = true;
        m_thread->queueEnded(this, m_decisionAwaited);
    }
    return channel;
}

void PassiveConnectionHandshake::completeUseConnection(IConnectionFactory* factory, const char* encoding,
                                                       const char* name, std::unique_ptr<AccessLog::Line> line)
{
    Common::AutoLock guard(m_lock);
    awaitAnswerWritten(std::move(line));
    // The caller lets go of a factory not kept here, and with it of the session nobody can take.
    if (answeredWithoutChannel() || !channel())
        return;
    m_factory = factory;
    m_encoding = encoding ? encoding : "";
    m_name = name ? name : "";
    // The peer may send packets as soon as it reads the answer: the channel takes them in full.
    if (channel())
        channel()->markEstablished();
    sendResult(ResourceResult(ResourceResult::Accepted, m_encoding, 0));
}

void PassiveConnectionHandshake::completeDisconnect(const ResourceResult& result, std::unique_ptr<AccessLog::Line> line)
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "completeDisconnect");
    awaitAnswerWritten(std::move(line));
    if (answeredWithoutChannel())
        return;
    m_factory = nullptr;
    sendResult(result);
}

void PassiveConnectionHandshake::completeDisconnectAndClose(const ResourceResult& result,
                                                            std::unique_ptr<AccessLog::Line> line)
{
    Common::AutoLock guard(m_lock);
    answerAndClose(result, std::move(line));
}

Common::SmartPtr<net::IChannel> PassiveConnectionHandshake::getChannel() const
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "getChannel");
    return channel();
}

void PassiveConnectionHandshake::closeWhenAnswered(int milliseconds)
{
    Common::AutoLock guard(m_lock);
    if (channel())
        closeOnceAnswered(milliseconds);
}

bool PassiveConnectionHandshake::closeOnceWritten(int milliseconds, const ResourceResult& refusal)
{
    // Let go of after the lock, as in closeOverdue.
    Common::SmartPtr<IConnectionFactory> undelivered;
    Common::AutoLock guard(m_lock);
    if (m_deadlinePassed || !m_accessLine || !channel() || !hasDataToWrite())
        return false;
    // No client is told "accepted" after its deadline: a "result" not on its way yet gives way to
    // the deadline's refusal, and the session made for it ends with its factory. One on its way is
    // cut as any answer not written in time.
    if (m_factory)
    {
        if (!resendUnstarted(refusal))
            return false;
        undelivered = std::exchange(m_factory, nullptr);
        m_accessLine->outcome = AccessLog::answered(refusal) + " after its deadline";
    }
    closeOnceAnswered(milliseconds);
    return true;
}

void PassiveConnectionHandshake::closeOnceAnswered(int milliseconds)
{
    m_closeWhenAnswered = true;
    m_deadlinePassed = true;
    // Its access line says so ("after its deadline").
    LOG4CXX_DEBUG(logger(), "closing the connection from '" << m_peer
                                                            << "' once its request is answered: not a working "
                                                               "connection within "
                                                            << milliseconds << " ms of its accept");
}

void PassiveConnectionHandshake::closeOverdue(int milliseconds)
{
    // Let go of once the channel is closed, without the lock: a relay made for an answer that was
    // not written ends with its factory.
    Common::SmartPtr<IConnectionFactory> undelivered;
    Common::SmartPtr<net::IChannel> channel;
    bool toldAlready = false;
    {
        Common::AutoLock guard(m_lock);
        undelivered = std::exchange(m_factory, nullptr);
        m_decisionAwaited = false;
        // The thread that calls this has let go of the handshake already.
        m_ended = true;
        leavePlace();
        writeAccessLine(false);
        toldAlready = m_deadlinePassed;
        channel = releaseChannel();
        if (m_channelEnded)
            channel = nullptr; // it has nothing left to close
        // Its access line is the one record of a connection cut in the middle of its object; one
        // that sent nothing leaves none.
        if (channel && !objectReceived())
            writeWithoutObject("closed at its deadline", channel.get());
    }
    if (!channel)
        return;
    if (toldAlready)
        LOG4CXX_DEBUG(logger(), "closing the connection from '" << m_peer << "': its answer was not written in time");
    else
        LOG4CXX_DEBUG(logger(), "closing the connection from '" << m_peer << "': not a working connection within "
                                                                << milliseconds << " ms of its accept");
    channel->close();
}

void PassiveConnectionHandshake::abandon()
{
    // As in closeOverdue.
    Common::SmartPtr<IConnectionFactory> undelivered;
    Common::SmartPtr<net::IChannel> channel;
    {
        Common::AutoLock guard(m_lock);
        // An answer after which the channel closes is being written (the stop's own, or one to a
        // request that came as the thread stopped): the channel closes once it is, at the latest as
        // its reactor stops, and its access line says then whether it was delivered.
        if (m_closeWhenAnswered && m_accessLine && this->channel() && hasDataToWrite())
            return;
        undelivered = std::exchange(m_factory, nullptr);
        m_decisionAwaited = false;
        m_ended = true; // the thread is stopping: nobody to tell
        leavePlace();
        writeAccessLine(false);
        channel = releaseChannel();
        if (m_channelEnded)
            channel = nullptr; // it has nothing left to close
        if (channel && !objectReceived())
            writeWithoutObject("the core stopped", channel.get());
    }
    // An orderly stop: the peer reads the end of the stream, not a reset.
    if (channel)
        channel->closeGracefully();
}

void PassiveConnectionHandshake::onSendResultComplete()
{
    LOG4CXX_TRACE(logger(), "onSendResultComplete");
    writeAccessLine(true);
    const Common::SmartPtr<IConnectionFactory> factory = m_factory;
    m_factory = nullptr;
    // A "result" makes the connection, even one that came after the deadline.
    if (m_closeWhenAnswered && !factory)
    {
        const Common::SmartPtr<net::IChannel> refused = end();
        if (refused)
            refused->closeGracefully();
        return;
    }
    if (!factory && m_inputEnded)
    {
        // The peer sends nothing more, and has its answer: nobody else ends the channel.
        const Common::SmartPtr<net::IChannel> answered = end();
        if (answered)
            answered->closeGracefully();
        return;
    }
    if (!factory)
    {
        m_answered = true;
        // A peer that stays after its answer holds its place only while no other address needs it.
        keepPlaceEndable();
        return; // "redirect" or "error": the peer closes the channel, or its deadline passes
    }
    const Common::SmartPtr<net::IChannel> channel = end();
    if (!channel)
        return;
    try
    {
        const Common::SmartPtr<BaseConnection> connection =
            factory->createConnection(channel, true, m_encoding.c_str(), m_name.c_str());
        if (connection)
        {
            channel->setChannelHandler(connection.get());
            return;
        }
        // The name is not logged: a provider's is the cookie that admitted it.
        LOG4CXX_WARN(logger(), "no " << Common::Redaction::escapeForLog(m_encoding) << " connection for "
                                     << channel->ToString() << " after the result was sent; closing the channel");
    }
    catch (...)
    {
        Common::logCaughtException(logger(), std::string("making the connection for ") + channel->ToString() +
                                                 " (the channel is closed)");
    }
    channel->close();
}

} // namespace ZERB
