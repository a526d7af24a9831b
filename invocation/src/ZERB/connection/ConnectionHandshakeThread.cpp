#include "ZERB/connection/ConnectionHandshakeThread.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "ZERB/InternalException.h"
#include "ZERB/connection/AccessLog.h"
#include "ZERB/connection/IConnectionFactory.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "net/IChannel.h"
#include "net/LogThrottle.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionHandshakeThread")
// The logger an InternalException writes its message on: a "provide" naming a cookie nobody issued
// is a peer's doing, so its line is written here, through a throttle, and not by the exception.
COMMON_DEFINE_LOGGER(internalExceptionLogger, "ZERB.Exceptions.Core.InternalException")

const char* const kNoCommonEncoding = "none of the encodings are allowed/available";
// A request whose client ended its sending before its session began: it could send no call.
const char* const kEndedSending = "the client ended its sending before its session began";
const int32_t kEndedSendingCode = 400;

} // namespace

ConnectionHandshakeThread::ConnectionHandshakeThread(IConnectionFactoryResolver* resolver, int deadlineMilliseconds,
                                                     std::size_t resolveTasksPerAddress, int answerMilliseconds,
                                                     std::size_t resolveTasksInProgress, int ipv6PrefixLength,
                                                     ResolveTaskPool::ThreadStart threadStart)
    : m_resolver(resolver),
      m_deadlineMilliseconds(deadlineMilliseconds),
      m_answerMilliseconds(answerMilliseconds > 0 ? answerMilliseconds : deadlineMilliseconds),
      m_pending(resolver, m_queue, m_deadlines, deadlineMilliseconds, m_answerMilliseconds, resolveTasksPerAddress,
                resolveTasksInProgress, ipv6PrefixLength, threadStart)
{
}

ConnectionHandshakeThread::~ConnectionHandshakeThread()
{
    // An owner that did not stop the thread: it must not run on into the members
    // going now.
    m_queue.stop();
}

void ConnectionHandshakeThread::startProcessing()
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "startProcessing");
    if (m_thread.joinable())
        throw InternalException("Thread already running", true);
    m_queue.reopen();
    m_pending.start();
    // The running thread keeps this object alive; only stopProcessing ends it.
    const Common::SmartPtr<ConnectionHandshakeThread> self(this);
    m_thread.start("ZERB.ConnectionHandshakeThread", [self] { self->threadMain(); });
}

void ConnectionHandshakeThread::stopProcessing()
{
    std::vector<Common::SmartPtr<PassiveConnectionHandshake>> remaining;
    std::vector<HandshakeData> held;
    {
        Common::AutoLock guard(m_lock);
        LOG4CXX_TRACE(logger(), "stopProcessing");
        if (!m_thread.joinable())
            throw InternalException("Thread already stopped", true);
        m_queue.stop();
        m_thread.join();
        // Nothing submits now; what the tasks still decide finds the queue stopped. Their starts
        // end here, before their requests are answered.
        m_pending.stop();
        remaining = takeRemaining(held);
    }
    // Outside the start-and-stop lock: answering and abandoning take each handshake's lock, and a
    // handshake holding its lock may be waiting for the store's lock, under which the store starts
    // this thread.
    answerAtStop(held);
    for (const auto& handshake : remaining)
        handshake->abandon();
}

void ConnectionHandshakeThread::answerAtStop(const std::vector<HandshakeData>& held)
{
    const ResourceResult stopping = StopAnswers::stopping();
    std::vector<StopAnswers::Held> answers;
    answers.reserve(held.size());
    for (const HandshakeData& request : held)
        answers.push_back(StopAnswers::Held{request.handshake, request.answerLine(stopping)});
    m_stopAnswers.answer(answers);
}

std::vector<Common::SmartPtr<PassiveConnectionHandshake>>
ConnectionHandshakeThread::takeRemaining(std::vector<HandshakeData>& held)
{
    std::vector<Common::SmartPtr<PassiveConnectionHandshake>> remaining;
    for (HandshakeData& item : m_queue.takeAll())
    {
        // A decision still queued is the pending request's, held below.
        if (item.kind == HandshakeData::Request)
            held.push_back(item);
        if (item.kind != HandshakeData::Ended)
            remaining.push_back(std::move(item.handshake));
    }
    for (auto& parked : m_parked)
    {
        held.push_back(parked.second);
        remaining.push_back(std::move(parked.second.handshake));
    }
    m_parked.clear();
    m_pending.takeAll(held);
    for (Common::SmartPtr<PassiveConnectionHandshake>& watched : m_deadlines.takeAll())
        remaining.push_back(std::move(watched));
    return remaining;
}

bool ConnectionHandshakeThread::queueRequest(PassiveConnectionHandshake* handshake, const char* resource,
                                             const std::vector<std::string>& encodings, const char* peer,
                                             Common::IRefCnt* progress)
{
    LOG4CXX_TRACE(logger(), "queueRequest");
    return queue(HandshakeData::Request, handshake, resource, encodings, {}, peer, false, progress);
}

bool ConnectionHandshakeThread::queueProvide(PassiveConnectionHandshake* handshake, const char* cookie,
                                             const std::vector<std::string>& encodings,
                                             const std::vector<std::string>& redirects)
{
    LOG4CXX_TRACE(logger(), "queueProvide");
    return queue(HandshakeData::Provide, handshake, cookie, encodings, redirects);
}

bool ConnectionHandshakeThread::queueAccepted(PassiveConnectionHandshake* handshake)
{
    return queue(HandshakeData::Accepted, handshake, nullptr, {}, {}, nullptr, true);
}

void ConnectionHandshakeThread::queueEnded(PassiveConnectionHandshake* handshake, bool holdsRequest)
{
    // The end of a handshake that holds nothing here, and whose deadline is not watched yet, needs no item.
    const bool watched = handshake->endsWatch();
    if (holdsRequest || watched)
        queue(HandshakeData::Ended, handshake, nullptr, {}, {}, nullptr, !holdsRequest);
    // A stop waiting for the answers it wrote looks again (the queue has stopped by then).
    m_stopAnswers.handshakeEnded();
}

void ConnectionHandshakeThread::queueInputEnded(PassiveConnectionHandshake* handshake)
{
    queue(HandshakeData::InputEnded, handshake, nullptr, {}, {});
}

bool ConnectionHandshakeThread::queue(int kind, PassiveConnectionHandshake* handshake, const char* name,
                                      const std::vector<std::string>& encodings,
                                      const std::vector<std::string>& redirects, const char* peer, bool quiet,
                                      Common::IRefCnt* progress)
{
    HandshakeData item;
    item.kind = kind;
    item.handshake = handshake;
    item.name = name ? name : "";
    item.encodings = encodings;
    item.redirects = redirects;
    item.peer = peer ? peer : "";
    item.progress = progress;
    if (kind == HandshakeData::Accepted)
        item.deadline = handshake->accepted() + static_cast<int64_t>(m_deadlineMilliseconds) * 1000;
    if (kind == HandshakeData::Request)
        item.arrived = Common::Time::Now();
    const Common::Time due = item.deadline;
    if (quiet ? m_queue.pushDue(std::move(item), due, kQuietItems) : m_queue.push(std::move(item)))
        return true;
    LOG4CXX_DEBUG(logger(), "the handshake thread has stopped; the message is not handled");
    return false;
}

void ConnectionHandshakeThread::threadMain()
{
    for (;;)
    {
        HandshakeData item;
        Common::BlockingQueue<HandshakeData>::PopResult popped;
        if (m_deadlines.empty())
        {
            popped = m_queue.pop(item) ? Common::BlockingQueue<HandshakeData>::PopResult::Item
                                       : Common::BlockingQueue<HandshakeData>::PopResult::Ended;
        }
        else
            popped = m_queue.pop(item, m_deadlines.next());
        if (popped == Common::BlockingQueue<HandshakeData>::PopResult::Ended)
            return;
        if (popped == Common::BlockingQueue<HandshakeData>::PopResult::Item)
            handle(item);
        closeOverdue(Common::Time::Now());
    }
}

void ConnectionHandshakeThread::handle(HandshakeData& item)
{
    try
    {
        switch (item.kind)
        {
        case HandshakeData::Request:
            handleRequest(item);
            break;
        case HandshakeData::Provide:
            handleProvide(item);
            break;
        case HandshakeData::Accepted:
            handleAccepted(item);
            break;
        case HandshakeData::Ended:
            handleEnded(item);
            break;
        case HandshakeData::Decided:
            handleDecided(item);
            break;
        case HandshakeData::InputEnded:
            handleInputEnded(item);
            break;
        }
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "handling a handshake message");
    }
}

void ConnectionHandshakeThread::handleRequest(HandshakeData& item)
{
    LOG4CXX_TRACE(logger(), "handleRequest");
    const Common::SmartPtr<net::IChannel> channel = item.handshake->getChannel();
    if (!channel)
    {
        LOG4CXX_DEBUG(logger(), "the requester of '" << Common::Redaction::escapeClientUriForLog(item.name)
                                                     << "' has gone; nothing is decided");
        item.logAccess(HandshakeData::kClientGone);
        return;
    }
    Common::SmartPtr<IConnectionFactory> factory;
    Common::SmartPtr<IResolveTask> task;
    ResourceResult result;
    std::string failure;
    bool endedSending = false;
    bool gone = false;
    const bool decided = guarded(
        [&] {
            result = m_resolver->resolveConnectionFactory(channel, item.name.c_str(), item.encodings, factory, task,
                                                          item.notes, item.progress.get());
            item.progress = nullptr;
            if (result.code != ResourceResult::Deferred)
                return;
            // Its end may have come while it was decided: a task that would start something is dropped
            // unrun, one that only decides runs as for any client. A later end comes as InputEnded or
            // Ended, after this request.
            endedSending = (!task || task->startsSomething()) && item.handshake->inputEnded();
            gone = !endedSending && !item.handshake->getChannel();
            if (!endedSending && !gone)
                result = m_pending.submit(item, task);
        },
        failure);
    if (!decided)
    {
        const ResourceResult failed(ResourceResult::Exception, failure, 0);
        item.handshake->completeDisconnect(failed, item.answerLine(failed));
    }
    else if (endedSending)
        refuseEndedSending(item);
    else if (gone)
        item.logAccess(HandshakeData::kClientGone);
    else if (result.code != ResourceResult::Deferred)
        answer(item, result, factory.get());
}

ResourceResult ConnectionHandshakeThread::endedSending()
{
    return ResourceResult(ResourceResult::Rejected, kEndedSending, kEndedSendingCode);
}

void ConnectionHandshakeThread::handleDecided(HandshakeData& item)
{
    LOG4CXX_TRACE(logger(), "handleDecided");
    // The thread may be behind its deadlines: a decision that it takes after its request's deadline
    // is too late, however soon it was made.
    const Common::Time now = Common::Time::Now();
    if (now >= item.handshake->accepted() + static_cast<int64_t>(m_deadlineMilliseconds) * 1000)
        m_pending.giveUpAtDeadline(item.handshake, now);
    if (m_pending.decided(item.handshake.get()))
    {
        // Its client has its answer and its access line: a session made for it now ends with the
        // factory let go here, and its program with it.
        LOG4CXX_DEBUG(logger(), "the decision on '" << Common::Redaction::escapeClientUriForLog(item.name)
                                                    << "' came after its deadline, when it was answered; dropped");
        return;
    }
    if (!item.handshake->getChannel())
    {
        LOG4CXX_DEBUG(logger(), "the requester of '" << Common::Redaction::escapeClientUriForLog(item.name)
                                                     << "' has gone before its decision");
        item.logAccess(HandshakeData::kClientGone);
        return;
    }
    // Its start is over, whatever ended it. A client that ended its sending before it was answered
    // can use no session, also one whose program took the relay already: that relay and the
    // program end with the factory let go here. One that ends it once answered has the end relayed.
    // A task that reached no start has decided as for any client.
    if (item.startsSomething && item.handshake->inputEnded())
    {
        refuseEndedSending(item);
        return;
    }
    const ResourceResult result = std::move(item.result);
    const Common::SmartPtr<IConnectionFactory> factory = std::move(item.factory);
    answer(item, result, factory.get());
}

void ConnectionHandshakeThread::answer(HandshakeData& item, const ResourceResult& result, IConnectionFactory* factory)
{
    std::string failure;
    if (!guarded(
            [&] {
                if (result.code == ResourceResult::Spawned && m_parked.count(result.text) != 0)
                    throw InternalException("cookie already present in map", true);
                if (result.code == ResourceResult::Deferred)
                    throw InternalException("a resolve task left its decision for later", true);
            },
            failure))
    {
        const ResourceResult failed(ResourceResult::Exception, failure, 0);
        item.handshake->completeDisconnect(failed, item.answerLine(failed));
    }
    else if (result.code == ResourceResult::Accepted)
        item.handshake->completeUseConnection(factory, result.text.c_str(), item.name.c_str(), item.answerLine(result));
    else if (result.code == ResourceResult::Spawned)
        m_parked.emplace(result.text, std::move(item)); // its line comes with its provider, or its end
    else
        item.handshake->completeDisconnect(result, item.answerLine(result));
}

void ConnectionHandshakeThread::handleProvide(HandshakeData& provider)
{
    LOG4CXX_TRACE(logger(), "handleProvide");
    const auto found = m_parked.find(provider.name);
    std::string failure;
    if (!guarded(
            [&] {
                if (found == m_parked.end())
                {
                    TRELLON_LOG_THROTTLED(internalExceptionLogger(), log4cxx::Level::getWarn(),
                                          "cookie not found in map");
                    throw InternalException("cookie not found in map", false);
                }
            },
            failure))
    {
        provider.handshake->completeDisconnect(ResourceResult(ResourceResult::Exception, failure, 0));
        return;
    }
    HandshakeData requester = std::move(found->second);
    m_parked.erase(found);

    // The requester's order decides; this core decodes nothing of what it relays,
    // so its own encodings play no part.
    std::string encoding;
    bool common = false;
    for (const std::string& wanted : requester.encodings)
    {
        if (std::find(provider.encodings.begin(), provider.encodings.end(), wanted) != provider.encodings.end())
        {
            encoding = wanted;
            common = true;
            break;
        }
    }
    const Common::SmartPtr<net::IChannel> requesterChannel = requester.handshake->getChannel();
    const Common::SmartPtr<net::IChannel> providerChannel = provider.handshake->getChannel();
    if (!common)
    {
        const ResourceResult none(ResourceResult::NoCommonEncoding, kNoCommonEncoding, 0);
        requester.handshake->completeDisconnect(none, requester.answerLine(none));
        provider.handshake->completeDisconnect(none);
        return;
    }

    Common::SmartPtr<IConnectionFactory> requesterFactory;
    Common::SmartPtr<IConnectionFactory> providerFactory;
    const bool joined = guarded(
        [&] {
            if (!requesterChannel || !providerChannel)
            {
                TRELLON_LOG_THROTTLED(internalExceptionLogger(), log4cxx::Level::getWarn(),
                                      "a channel of the pair has closed");
                throw InternalException("a channel of the pair has closed", false);
            }
            m_resolver->resolveForwardingConnectionFactory(requesterChannel, requester.name.c_str(), providerChannel,
                                                           requesterFactory, providerFactory);
        },
        failure);
    if (!joined)
    {
        const ResourceResult failed(ResourceResult::Exception, failure, 0);
        requester.handshake->completeDisconnect(failed, requester.answerLine(failed));
        provider.handshake->completeDisconnect(failed);
        return;
    }
    // The provider's answer first: the requester sends its first request as soon as it reads its
    // own answer, and that request, relayed at once, must reach the provider after the provider's
    // answer, not in its place.
    provider.handshake->completeUseConnection(providerFactory, encoding.c_str(), provider.name.c_str());
    requester.handshake->completeUseConnection(
        requesterFactory, encoding.c_str(), requester.name.c_str(),
        requester.answerLine(ResourceResult(ResourceResult::Accepted, encoding, 0)));
}

void ConnectionHandshakeThread::handleAccepted(HandshakeData& item)
{
    if (item.handshake->watchBegins())
        m_deadlines.watch(std::move(item.handshake), item.deadline);
}

void ConnectionHandshakeThread::handleEnded(const HandshakeData& item)
{
    dropParked(item.handshake.get(), HandshakeData::kClientGone);
    m_pending.ended(item.handshake.get());
    m_deadlines.forget(item.handshake.get());
}

void ConnectionHandshakeThread::handleInputEnded(const HandshakeData& item)
{
    for (auto parked = m_parked.begin(); parked != m_parked.end(); ++parked)
    {
        if (parked->second.handshake.get() == item.handshake.get())
        {
            HandshakeData request = std::move(parked->second);
            m_parked.erase(parked);
            refuseEndedSending(request);
            return;
        }
    }
    // Otherwise it was decided already, never left to a task, or its decision comes through the queue: it is
    // answered then.
    HandshakeData request;
    if (m_pending.leaveOnInputEnded(item.handshake.get(), request))
        refuseEndedSending(request);
}

void ConnectionHandshakeThread::refuseEndedSending(HandshakeData& request)
{
    // Every client that closes right after asking comes here: DEBUG only.
    LOG4CXX_DEBUG(logger(), "the requester of '" << Common::Redaction::escapeClientUriForLog(request.name)
                                                 << "' has ended its sending; nothing is started for it");
    const ResourceResult refusal = endedSending();
    request.handshake->completeDisconnect(refusal, request.answerLine(refusal));
}

void ConnectionHandshakeThread::dropParked(const PassiveConnectionHandshake* handshake, const char* outcome)
{
    for (auto parked = m_parked.begin(); parked != m_parked.end();)
    {
        if (parked->second.handshake.get() == handshake)
        {
            LOG4CXX_DEBUG(logger(), "a waiting requester has gone");
            parked->second.logAccess(outcome);
            parked = m_parked.erase(parked);
        }
        else
            ++parked;
    }
}

void ConnectionHandshakeThread::closeOverdue(const Common::Time& now)
{
    while (const Common::SmartPtr<PassiveConnectionHandshake> overdue = m_deadlines.takeOverdue(now))
    {
        if (m_pending.giveUpAtDeadline(overdue, now))
            continue;
        // Answered in time: its answer is written, not cut.
        if (overdue->closeOnceWritten(m_deadlineMilliseconds, PendingRequests::atDeadline()))
        {
            m_deadlines.watch(overdue, now + static_cast<int64_t>(m_answerMilliseconds) * 1000);
            continue;
        }
        dropParked(overdue.get(), HandshakeData::kClosedAtDeadline);
        overdue->closeOverdue(m_deadlineMilliseconds);
    }
}

} // namespace ZERB
