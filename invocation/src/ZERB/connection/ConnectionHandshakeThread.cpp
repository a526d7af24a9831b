#include "ZERB/connection/ConnectionHandshakeThread.h"

#include "Common/Logging.h"
#include "Common/PlatformThread.h"
#include "Common/ProcessorBudget.h"
#include "Common/Redaction.h"
#include "ZERB/InternalException.h"
#include "ZERB/connection/AccessLog.h"
#include "ZERB/connection/ClientAddressKey.h"
#include "ZERB/connection/IConnectionFactory.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "ZERB/connection/ResolveTaskJob.h"
#include "net/IChannel.h"
#include "net/LogThrottle.h"

#include <algorithm>
#include <atomic>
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
// A request that finds every waiting place taken, none of them by an address holding more of them
// than its own, or that waited behind other addresses for too long.
const char* const kTooManyWaiting = "too many requests waiting for a start";
// A request that finds every place open to its client's address taken, or whose waiting place
// went to an address holding fewer of them.
const char* const kTooManyFromAddress = "too many requests from one address";
const int32_t kPastThePlacesCode = 400;
// A request whose client ended its sending before its session began: it could send no call.
const char* const kEndedSending = "the client ended its sending before its session began";
const int32_t kEndedSendingCode = 400;

// Outcomes of the access log without an answer.
const char* const kClientGone = "the client had gone";
const char* const kClosedAtDeadline = "closed unanswered at its deadline";

std::size_t inProgress(std::size_t resolveTasksInProgress)
{
    return resolveTasksInProgress != 0 ? resolveTasksInProgress
                                       : ConnectionHandshakeThread::defaultResolveTasksInProgress();
}

// Of the tasks in progress, those one address may hold.
std::size_t inProgressPerAddress(std::size_t resolveTasksPerAddress, std::size_t resolveTasksInProgress)
{
    return resolveTasksPerAddress != 0 ? std::min(resolveTasksPerAddress, inProgress(resolveTasksInProgress))
                                       : inProgress(resolveTasksInProgress);
}

// Of an address's places, those that wait: the rest of kRequestsPerAddress once its tasks in
// progress have theirs.
std::size_t waitingPerAddress(std::size_t resolveTasksPerAddress, std::size_t resolveTasksInProgress)
{
    return ConnectionHandshakeThread::kRequestsPerAddress -
           std::min(inProgressPerAddress(resolveTasksPerAddress, resolveTasksInProgress),
                    ConnectionHandshakeThread::kRequestsPerAddress - 1);
}

} // namespace

ConnectionHandshakeThread::ConnectionHandshakeThread(IConnectionFactoryResolver* resolver, int deadlineMilliseconds,
                                                     std::size_t resolveTasksPerAddress, int answerMilliseconds,
                                                     std::size_t resolveTasksInProgress, int ipv6PrefixLength)
    : m_resolver(resolver),
      m_deadlineMilliseconds(deadlineMilliseconds),
      m_answerMilliseconds(answerMilliseconds > 0 ? answerMilliseconds : deadlineMilliseconds),
      m_ipv6PrefixLength(ipv6PrefixLength),
      m_tasks(kResolveTaskThreads, inProgress(resolveTasksInProgress), kWaitingResolveTasks,
              waitingPerAddress(resolveTasksPerAddress, resolveTasksInProgress),
              inProgressPerAddress(resolveTasksPerAddress, resolveTasksInProgress))
{
    std::string why = "as configured";
    if (resolveTasksInProgress == 0)
    {
        const Common::ProcessorBudget processors = Common::ProcessorBudget::OfThisProcess();
        why = "two for each processor this process may run on: " + std::to_string(processors.processors()) + ", " +
              processors.describe();
    }
    LOG4CXX_INFO(logger(), "program starts in progress at once: "
                               << inProgress(resolveTasksInProgress) << ", of them for one client address: "
                               << inProgressPerAddress(resolveTasksPerAddress, resolveTasksInProgress) << " (" << why
                               << ")");
    LOG4CXX_INFO(logger(), "clients counted by address: each IPv4 address one, each IPv6 network of /"
                               << m_ipv6PrefixLength << " one");
}

std::size_t ConnectionHandshakeThread::defaultResolveTasksInProgress()
{
    return kResolveTasksPerProcessor * static_cast<std::size_t>(Common::ProcessorBudget::OfThisProcess().processors());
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
    m_tasks.start();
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
        m_tasks.stop();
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
        answers.push_back(StopAnswers::Held{request.handshake, answerLine(request, stopping)});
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
    for (auto& pending : m_pending)
        held.push_back(std::move(pending.second.request));
    for (Common::SmartPtr<PassiveConnectionHandshake>& watched : m_deadlines.takeAll())
        remaining.push_back(std::move(watched));
    m_pending.clear();
    return remaining;
}

bool ConnectionHandshakeThread::queueRequest(PassiveConnectionHandshake* handshake, const char* resource,
                                             const std::vector<std::string>& encodings, const char* peer)
{
    LOG4CXX_TRACE(logger(), "queueRequest");
    return queue(HandshakeData::Request, handshake, resource, encodings, {}, peer);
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
    return queue(HandshakeData::Accepted, handshake, nullptr, {}, {});
}

void ConnectionHandshakeThread::queueEnded(PassiveConnectionHandshake* handshake)
{
    queue(HandshakeData::Ended, handshake, nullptr, {}, {});
    // A stop waiting for the answers it wrote looks again (the queue has stopped by then).
    m_stopAnswers.handshakeEnded();
}

void ConnectionHandshakeThread::queueInputEnded(PassiveConnectionHandshake* handshake)
{
    queue(HandshakeData::InputEnded, handshake, nullptr, {}, {});
}

bool ConnectionHandshakeThread::queue(int kind, PassiveConnectionHandshake* handshake, const char* name,
                                      const std::vector<std::string>& encodings,
                                      const std::vector<std::string>& redirects, const char* peer)
{
    HandshakeData item;
    item.kind = kind;
    item.handshake = handshake;
    item.name = name ? name : "";
    item.encodings = encodings;
    item.redirects = redirects;
    item.peer = peer ? peer : "";
    if (kind == HandshakeData::Accepted)
        item.deadline = Common::Time::Now() + static_cast<int64_t>(m_deadlineMilliseconds) * 1000;
    if (kind == HandshakeData::Request)
        item.arrived = Common::Time::Now();
    if (m_queue.push(std::move(item)))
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
        LOG4CXX_DEBUG(logger(), "the requester of '" << Common::Redaction::escapeForLog(item.name)
                                                     << "' has gone; nothing is decided");
        logAccess(item, kClientGone);
        return;
    }
    Common::SmartPtr<IConnectionFactory> factory;
    Common::SmartPtr<IResolveTask> task;
    ResourceResult result;
    std::string failure;
    bool endedSending = false;
    const bool decided = guarded(
        [&] {
            result = m_resolver->resolveConnectionFactory(channel, item.name.c_str(), item.encodings, factory, task,
                                                          item.notes);
            if (result.code != ResourceResult::Deferred)
                return;
            // Its end may have come while it waited in the queue: the task is dropped unrun. A
            // later end comes as InputEnded, after this request.
            endedSending = item.handshake->inputEnded();
            if (!endedSending)
                result = submitTask(item, task);
        },
        failure);
    if (!decided)
    {
        const ResourceResult failed(ResourceResult::Exception, failure, 0);
        item.handshake->completeDisconnect(failed, answerLine(item, failed));
    }
    else if (endedSending)
        refuseEndedSending(item);
    else if (result.code != ResourceResult::Deferred)
        answer(item, result, factory.get());
}

ResourceResult ConnectionHandshakeThread::submitTask(const HandshakeData& item,
                                                     const Common::SmartPtr<IResolveTask>& task)
{
    if (!task)
        throw InternalException("a deferred decision without its task", true);
    HandshakeData decided;
    decided.kind = HandshakeData::Decided;
    decided.handshake = item.handshake;
    decided.name = item.name;
    decided.encodings = item.encodings;
    decided.peer = item.peer;
    decided.arrived = item.arrived;
    decided.notes = item.notes;
    const Common::SmartPtr<net::IChannel> channel = item.handshake->getChannel();
    const std::string address = channel ? clientAddressKey(channel->getRemoteURI(), m_ipv6PrefixLength) : std::string();
    Pending pending;
    pending.address = address;
    pending.request = decided;
    pending.overdue = std::make_shared<std::atomic<bool>>(false);
    // From the accept; from the request's arrival when its accept has not been seen yet (it came
    // before that).
    Common::Time deadline;
    if (!m_deadlines.deadlineOf(item.handshake.get(), deadline))
        deadline = item.arrived + static_cast<int64_t>(m_deadlineMilliseconds) * 1000;
    ResolveTaskPool::JobId displaced = 0;
    const ResolveTaskPool::Submitted submitted =
        m_tasks.submit(std::unique_ptr<ResolveTaskPool::Job>(new ResolveTaskJob(
                           m_resolver.get(), m_queue, task, std::move(decided), pending.overdue, deadline)),
                       address, &pending.job, &displaced);
    if (submitted == ResolveTaskPool::Submitted::Stopped)
        throw InternalException("the handshake thread is stopping", true);
    if (submitted == ResolveTaskPool::Submitted::Queued || submitted == ResolveTaskPool::Submitted::QueuedInItsPlace)
    {
        m_pending[item.handshake.get()] = std::move(pending);
        if (submitted == ResolveTaskPool::Submitted::QueuedInItsPlace)
            refuseDisplaced(displaced, address);
        return ResourceResult(ResourceResult::Deferred, "", 0);
    }
    // A client that sends a burst makes these as often as it likes.
    const bool fromOneAddress = submitted == ResolveTaskPool::Submitted::KeyFull;
    if (fromOneAddress)
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "every place open to the address '" << Common::Redaction::escapeForLog(address)
                                                                  << "' is taken; refusing '"
                                                                  << Common::Redaction::escapeForLog(item.name) << "'");
    else
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "every waiting place is taken, none by an address holding more of them than '"
                                  << Common::Redaction::escapeForLog(address) << "'; refusing '"
                                  << Common::Redaction::escapeForLog(item.name) << "'");
    return pastThePlaces(fromOneAddress);
}

void ConnectionHandshakeThread::refuseDisplaced(ResolveTaskPool::JobId job, const std::string& address)
{
    const auto found = std::find_if(m_pending.begin(), m_pending.end(),
                                    [job](const std::pair<const PassiveConnectionHandshake* const, Pending>& pending) {
                                        return pending.second.job == job;
                                    });
    if (found == m_pending.end())
        return;
    HandshakeData request = std::move(found->second.request);
    // A few addresses that keep many requests open make these as often as they like.
    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                          "every waiting place is taken; the newest request of '"
                              << Common::Redaction::escapeForLog(found->second.address)
                              << "', which holds the most of them, gives its place to one of '"
                              << Common::Redaction::escapeForLog(address) << "'");
    m_pending.erase(found);
    request.displaced = true;
    const ResourceResult refusal = pastThePlaces(true);
    request.handshake->completeDisconnect(refusal, answerLine(request, refusal));
}

ResourceResult ConnectionHandshakeThread::pastThePlaces(bool fromOneAddress)
{
    return ResourceResult(ResourceResult::Rejected, fromOneAddress ? kTooManyFromAddress : kTooManyWaiting,
                          kPastThePlacesCode);
}

void ConnectionHandshakeThread::handleDecided(HandshakeData& item)
{
    LOG4CXX_TRACE(logger(), "handleDecided");
    const auto pending = m_pending.find(item.handshake.get());
    const bool overdue = pending != m_pending.end() && pending->second.overdue->load();
    if (pending != m_pending.end())
        m_pending.erase(pending);
    if (!item.handshake->getChannel())
    {
        LOG4CXX_DEBUG(logger(), "the requester of '" << Common::Redaction::escapeForLog(item.name)
                                                     << (overdue ? "' was closed unanswered at its deadline"
                                                                 : "' has gone before its decision"));
        logAccess(item, overdue ? kClosedAtDeadline : kClientGone);
        return;
    }
    item.overdue = overdue;
    // Its start is over, whatever ended it. A client that ended its sending before it was answered
    // can use no session, also one whose program took the relay already: that relay and the
    // program end with the factory let go here. One that ends it once answered has the end relayed.
    if (item.handshake->inputEnded())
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
        item.handshake->completeDisconnect(failed, answerLine(item, failed));
    }
    else if (result.code == ResourceResult::Accepted)
        item.handshake->completeUseConnection(factory, result.text.c_str(), item.name.c_str(),
                                              answerLine(item, result));
    else if (result.code == ResourceResult::Spawned)
        m_parked.emplace(result.text, std::move(item)); // its line comes with its provider, or its end
    else
        item.handshake->completeDisconnect(result, answerLine(item, result));
}

AccessLog::Line ConnectionHandshakeThread::lineOf(const HandshakeData& item, const std::string& outcome)
{
    AccessLog::Line line;
    line.peer = item.peer;
    line.resource = item.name;
    line.notes = item.notes;
    line.arrived = item.arrived;
    line.outcome = item.overdue     ? outcome + " after its deadline"
                   : item.displaced ? outcome + " after another address took its waiting place"
                                    : outcome;
    return line;
}

std::unique_ptr<AccessLog::Line> ConnectionHandshakeThread::answerLine(const HandshakeData& item,
                                                                       const ResourceResult& answer)
{
    return std::make_unique<AccessLog::Line>(lineOf(item, AccessLog::answered(answer)));
}

void ConnectionHandshakeThread::logAccess(const HandshakeData& item, const std::string& outcome)
{
    try
    {
        AccessLog::write(lineOf(item, outcome));
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "writing an access line");
    }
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
        requester.handshake->completeDisconnect(none, answerLine(requester, none));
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
        requester.handshake->completeDisconnect(failed, answerLine(requester, failed));
        provider.handshake->completeDisconnect(failed);
        return;
    }
    // The provider's answer first: the requester sends its first request as soon as it reads its
    // own answer, and that request, relayed at once, must reach the provider after the provider's
    // answer, not in its place.
    provider.handshake->completeUseConnection(providerFactory, encoding.c_str(), provider.name.c_str());
    requester.handshake->completeUseConnection(
        requesterFactory, encoding.c_str(), requester.name.c_str(),
        answerLine(requester, ResourceResult(ResourceResult::Accepted, encoding, 0)));
}

void ConnectionHandshakeThread::handleAccepted(HandshakeData& item)
{
    m_deadlines.watch(std::move(item.handshake), item.deadline);
}

void ConnectionHandshakeThread::handleEnded(const HandshakeData& item)
{
    dropParked(item.handshake.get(), kClientGone);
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
    const auto found = m_pending.find(item.handshake.get());
    if (found == m_pending.end())
        return; // decided already, or never left to a task
    const ResolveTaskPool::Cancelled cancelled = m_tasks.cancel(found->second.job);
    if (cancelled != ResolveTaskPool::Cancelled::DroppedWaiting &&
        cancelled != ResolveTaskPool::Cancelled::DroppedKeyFull)
        return; // the task's decision comes through the queue: it is answered then
    HandshakeData request = std::move(found->second.request);
    request.overdue = found->second.overdue->load();
    m_pending.erase(found);
    refuseEndedSending(request);
}

void ConnectionHandshakeThread::refuseEndedSending(HandshakeData& request)
{
    // Every client that closes right after asking comes here: DEBUG only.
    LOG4CXX_DEBUG(logger(), "the requester of '" << Common::Redaction::escapeForLog(request.name)
                                                 << "' has ended its sending; nothing is started for it");
    const ResourceResult refusal(ResourceResult::Rejected, kEndedSending, kEndedSendingCode);
    request.handshake->completeDisconnect(refusal, answerLine(request, refusal));
}

void ConnectionHandshakeThread::dropParked(const PassiveConnectionHandshake* handshake, const char* outcome)
{
    for (auto parked = m_parked.begin(); parked != m_parked.end();)
    {
        if (parked->second.handshake.get() == handshake)
        {
            LOG4CXX_DEBUG(logger(), "a waiting requester has gone");
            logAccess(parked->second, outcome);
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
        if (giveUpPending(overdue, now))
            continue;
        dropParked(overdue.get(), kClosedAtDeadline);
        overdue->closeOverdue(m_deadlineMilliseconds);
    }
}

bool ConnectionHandshakeThread::giveUpPending(const Common::SmartPtr<PassiveConnectionHandshake>& handshake,
                                              const Common::Time& now)
{
    const auto found = m_pending.find(handshake.get());
    // A second deadline: the answer has not come or not been written in time. A client that has
    // gone is answered by nothing: its task sees it gone.
    if (found == m_pending.end() || found->second.overdue->load() || !handshake->getChannel())
        return false;
    Pending& pending = found->second;
    pending.overdue->store(true);
    handshake->closeWhenAnswered(m_deadlineMilliseconds);
    m_deadlines.watch(handshake, now + static_cast<int64_t>(m_answerMilliseconds) * 1000);
    const ResolveTaskPool::Cancelled cancelled = m_tasks.cancel(pending.job);
    if (cancelled != ResolveTaskPool::Cancelled::DroppedWaiting &&
        cancelled != ResolveTaskPool::Cancelled::DroppedKeyFull)
        return true; // the task's decision comes through the queue: it is answered then
    const ResourceResult refusal = pastThePlaces(cancelled == ResolveTaskPool::Cancelled::DroppedKeyFull);
    HandshakeData request = std::move(pending.request);
    request.overdue = true;
    m_pending.erase(found);
    handshake->completeDisconnect(refusal, answerLine(request, refusal));
    return true;
}

} // namespace ZERB
