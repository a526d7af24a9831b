#include "ZERB/connection/PendingRequests.h"

#include "Common/Logging.h"
#include "Common/ProcessorBudget.h"
#include "Common/Redaction.h"
#include "ZERB/InternalException.h"
#include "ZERB/connection/ClientAddressKey.h"
#include "ZERB/connection/HandshakeDeadlines.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "ZERB/connection/ResolveTaskJob.h"
#include "net/IChannel.h"
#include "net/LogThrottle.h"

#include <algorithm>
#include <utility>

namespace ZERB {

namespace {

// Its lines are the handshake thread's: it keeps that thread's requests.
COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionHandshakeThread")

// A request that finds every waiting place taken and none it may take, or that waited behind other addresses for
// too long.
const char* const kTooManyWaiting = "too many requests waiting for a start";
// A request that finds every place open to its client's address taken, or whose waiting place went to an address
// holding at least two fewer of them.
const char* const kTooManyFromAddress = "too many requests from one address";
// The code of every refusal of its own: the client's request cannot be served now.
const int32_t kRefusalCode = 400;
// A request whose start was still in progress at its deadline: as a start that could not reach its program.
const char* const kNotInTime = "Unable to connect to process";
// A request whose task no thread can run: its program cannot be started, as when its spawn fails.
ResourceResult noThread()
{
    return ResourceResult(ResourceResult::Rejected, "Unable to create process", 400);
}

std::size_t inProgress(std::size_t resolveTasksInProgress)
{
    return resolveTasksInProgress != 0 ? resolveTasksInProgress : PendingRequests::defaultResolveTasksInProgress();
}

// Of the tasks in progress, those one address may hold.
std::size_t inProgressPerAddress(std::size_t resolveTasksPerAddress, std::size_t resolveTasksInProgress)
{
    return resolveTasksPerAddress != 0 ? std::min(resolveTasksPerAddress, inProgress(resolveTasksInProgress))
                                       : inProgress(resolveTasksInProgress);
}

// Of an address's places, those that wait: the rest of kRequestsPerAddress once its tasks in progress have theirs.
std::size_t waitingPerAddress(std::size_t resolveTasksPerAddress, std::size_t resolveTasksInProgress)
{
    return PendingRequests::kRequestsPerAddress -
           std::min(inProgressPerAddress(resolveTasksPerAddress, resolveTasksInProgress),
                    PendingRequests::kRequestsPerAddress - 1);
}

bool droppedUnrun(ResolveTaskPool::Cancelled how)
{
    return how == ResolveTaskPool::Cancelled::DroppedWaiting || how == ResolveTaskPool::Cancelled::DroppedKeyFull;
}

} // namespace

PendingRequests::PendingRequests(IConnectionFactoryResolver* resolver, Common::BlockingQueue<HandshakeData>& decisions,
                                 HandshakeDeadlines& deadlines, int deadlineMilliseconds, int answerMilliseconds,
                                 std::size_t resolveTasksPerAddress, std::size_t resolveTasksInProgress,
                                 int ipv6PrefixLength, ResolveTaskPool::ThreadStart threadStart)
    : m_resolver(resolver),
      m_decisions(decisions),
      m_deadlines(deadlines),
      m_deadlineMilliseconds(deadlineMilliseconds),
      m_answerMilliseconds(answerMilliseconds),
      m_ipv6PrefixLength(ipv6PrefixLength),
      m_tasks(kResolveTaskThreads, inProgress(resolveTasksInProgress), kWaitingResolveTasks,
              waitingPerAddress(resolveTasksPerAddress, resolveTasksInProgress),
              inProgressPerAddress(resolveTasksPerAddress, resolveTasksInProgress), threadStart)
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

std::size_t PendingRequests::defaultResolveTasksInProgress()
{
    return kResolveTasksPerProcessor * static_cast<std::size_t>(Common::ProcessorBudget::OfThisProcess().processors());
}

void PendingRequests::start()
{
    m_tasks.start();
}

void PendingRequests::stop()
{
    m_tasks.stop();
}

ResourceResult PendingRequests::atDeadline()
{
    return ResourceResult(ResourceResult::Rejected, kNotInTime, kRefusalCode);
}

ResourceResult PendingRequests::pastThePlaces(bool fromOneAddress)
{
    return ResourceResult(ResourceResult::Rejected, fromOneAddress ? kTooManyFromAddress : kTooManyWaiting,
                          kRefusalCode);
}

ResourceResult PendingRequests::submit(const HandshakeData& request, const Common::SmartPtr<IResolveTask>& task)
{
    if (!task)
        throw InternalException("a deferred decision without its task", true);
    HandshakeData decided;
    decided.kind = HandshakeData::Decided;
    decided.handshake = request.handshake;
    decided.name = request.name;
    decided.encodings = request.encodings;
    decided.peer = request.peer;
    decided.arrived = request.arrived;
    decided.notes = request.notes;
    const Common::SmartPtr<net::IChannel> channel = request.handshake->getChannel();
    Pending pending;
    pending.address = channel ? clientAddressKey(channel->getRemoteURI(), m_ipv6PrefixLength) : std::string();
    pending.request = decided;
    pending.overdue = std::make_shared<std::atomic<bool>>(false);
    pending.handOff = new HandOffGiveUp();
    pending.startsSomething = std::make_shared<std::atomic<bool>>(task->startsSomething());
    const Common::Time deadline = request.handshake->accepted() + static_cast<int64_t>(m_deadlineMilliseconds) * 1000;
    std::vector<ResolveTaskPool::JobId> dropped;
    const ResolveTaskPool::Submitted submitted =
        m_tasks.submit(std::unique_ptr<ResolveTaskPool::Job>(
                           new ResolveTaskJob(m_resolver, m_decisions, task, std::move(decided), pending.overdue,
                                              pending.startsSomething, deadline, pending.handOff)),
                       pending.address, &pending.job, &dropped);
    switch (submitted)
    {
    case ResolveTaskPool::Submitted::Stopped:
        throw InternalException("the handshake thread is stopping", true);
    case ResolveTaskPool::Submitted::Queued:
    case ResolveTaskPool::Submitted::QueuedInItsPlace:
    {
        const std::string address = pending.address;
        m_pending[request.handshake.get()] = std::move(pending);
        answerDropped(dropped, pastThePlaces(true), &address);
        return ResourceResult(ResourceResult::Deferred, "", 0);
    }
    case ResolveTaskPool::Submitted::NoThread:
        // Its log line is the pool's; each request's access line says what it was told.
        answerDropped(dropped, noThread(), nullptr);
        return noThread();
    case ResolveTaskPool::Submitted::KeyFull:
        // A client that sends a burst makes these as often as it likes.
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "every place open to the address '"
                                  << Common::Redaction::escapeForLog(pending.address) << "' is taken; refusing '"
                                  << Common::Redaction::escapeClientUriForLog(request.name) << "'");
        return pastThePlaces(true);
    case ResolveTaskPool::Submitted::Full:
        break;
    }
    TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                          "every waiting place is taken, none by an address holding two more of them than '"
                              << Common::Redaction::escapeForLog(pending.address) << "'; refusing '"
                              << Common::Redaction::escapeClientUriForLog(request.name) << "'");
    return pastThePlaces(false);
}

void PendingRequests::answerDropped(const std::vector<ResolveTaskPool::JobId>& jobs, const ResourceResult& refusal,
                                    const std::string* takenBy)
{
    for (const ResolveTaskPool::JobId job : jobs)
    {
        const auto found = std::find_if(m_pending.begin(), m_pending.end(),
                                        [job](const Map::value_type& pending) { return pending.second.job == job; });
        if (found == m_pending.end())
            continue;
        // A few addresses that keep many requests open make these as often as they like.
        if (takenBy)
            TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                                  "every waiting place is taken; the newest request of '"
                                      << Common::Redaction::escapeForLog(found->second.address)
                                      << "', which holds the most of them, gives its place to one of '"
                                      << Common::Redaction::escapeForLog(*takenBy) << "'");
        HandshakeData request = std::move(found->second.request);
        request.displaced = takenBy != nullptr;
        request.overdue = found->second.overdue->load();
        m_pending.erase(found);
        request.handshake->completeDisconnect(refusal, request.answerLine(refusal));
    }
}

bool PendingRequests::decided(const PassiveConnectionHandshake* handshake)
{
    const auto pending = m_pending.find(handshake);
    if (pending == m_pending.end())
        return false;
    const bool overdue = pending->second.overdue->load();
    m_pending.erase(pending);
    return overdue;
}

bool PendingRequests::dropUnrun(Map::iterator pending, HandshakeData& request, ResolveTaskPool::Cancelled& how)
{
    how = m_tasks.cancel(pending->second.job);
    // Otherwise its decision comes through the queue: an abandon in progress answers at once, once
    // the step that runs now is over.
    if (!droppedUnrun(how))
    {
        pending->second.handOff->giveUp();
        return false;
    }
    request = std::move(pending->second.request);
    request.overdue = pending->second.overdue->load();
    m_pending.erase(pending);
    return true;
}

void PendingRequests::ended(const PassiveConnectionHandshake* handshake)
{
    const auto found = m_pending.find(handshake);
    if (found == m_pending.end())
        return;
    HandshakeData request;
    ResolveTaskPool::Cancelled how = ResolveTaskPool::Cancelled::Unknown;
    if (!dropUnrun(found, request, how))
        return;
    // Every client that resets while it waits comes here: DEBUG only.
    LOG4CXX_DEBUG(logger(), "the requester of '" << Common::Redaction::escapeClientUriForLog(request.name)
                                                 << "' has gone while it waited for its turn; its place is free");
    request.logAccess(HandshakeData::kClientGone);
}

bool PendingRequests::leaveOnInputEnded(const PassiveConnectionHandshake* handshake, HandshakeData& request)
{
    const auto found = m_pending.find(handshake);
    // A task that reaches a start later finds the end there (IResolveResult::clientHasGone): it starts nothing, or
    // ends at its next probe a program that its step began as the end came.
    if (found == m_pending.end() || !found->second.startsSomething->load())
        return false;
    ResolveTaskPool::Cancelled how = ResolveTaskPool::Cancelled::Unknown;
    return dropUnrun(found, request, how);
}

bool PendingRequests::giveUpAtDeadline(const Common::SmartPtr<PassiveConnectionHandshake>& handshake,
                                       const Common::Time& now)
{
    const auto found = m_pending.find(handshake.get());
    // A second deadline: the answer has not been written in time. A client that has gone is answered by nothing: its
    // task sees it gone.
    if (found == m_pending.end() || found->second.overdue->load() || !handshake->getChannel())
        return false;
    found->second.overdue->store(true);
    handshake->closeWhenAnswered(m_deadlineMilliseconds);
    // In place of its deadline, when the thread meets its decision before that deadline's turn: the
    // answer then has its time to be written.
    m_deadlines.forget(handshake.get());
    m_deadlines.watch(handshake, now + static_cast<int64_t>(m_answerMilliseconds) * 1000);
    HandshakeData request;
    ResolveTaskPool::Cancelled how = ResolveTaskPool::Cancelled::Unknown;
    if (dropUnrun(found, request, how))
    {
        const ResourceResult refusal = pastThePlaces(how == ResolveTaskPool::Cancelled::DroppedKeyFull);
        handshake->completeDisconnect(refusal, request.answerLine(refusal));
        return true;
    }
    // Its abandon may wait for a step in hand, or for a free thread, and a hand-over may still
    // succeed: the client is answered now, and what its task decides later is dropped (decided).
    found->second.request.overdue = true;
    const ResourceResult refusal = atDeadline();
    handshake->completeDisconnect(refusal, found->second.request.answerLine(refusal));
    return true;
}

void PendingRequests::takeAll(std::vector<HandshakeData>& held)
{
    for (auto& pending : m_pending)
        if (!pending.second.overdue->load()) // answered at its deadline already
            held.push_back(std::move(pending.second.request));
    m_pending.clear();
}

} // namespace ZERB
