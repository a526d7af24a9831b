#include "socketio/SelectReactorCore.h"

#include "socketio/SelectReactor.h"

#include "Common/Logging.h"
#include "Common/PlatformThread.h"
#include "net/InternalException.h"
#include "socketio/InternalException.h"
#include "socketio/Socket.h"

#include <log4cxx/logger.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

namespace socketio {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.socketio.SelectReactor")

// The core whose loop the calling thread leads, the core whose loop is lent to the work it runs,
// and the core whose pool it belongs to.
thread_local SelectReactorCore* t_leading = nullptr;
thread_local SelectReactorCore* t_borrowing = nullptr;
thread_local SelectReactorCore* t_poolOf = nullptr;

// Marks the calling thread as the leader of core for one scope.
class LeadingScope
{
public:
    explicit LeadingScope(SelectReactorCore* core) { t_leading = core; }
    ~LeadingScope() { t_leading = nullptr; }
    LeadingScope(const LeadingScope&) = delete;
    LeadingScope& operator=(const LeadingScope&) = delete;
};

// The wake-up descriptor's entry in the poll set; the subscribers' entries follow it.
constexpr size_t kFirstSubscriberSlot = 1;

short pollEvents(EventMask events)
{
    short wanted = 0;
    if (events & EventRead)
        wanted |= POLLIN;
    if (events & EventWrite)
        wanted |= POLLOUT;
    if (events & EventException)
        wanted |= POLLPRI;
    return wanted;
}

// What poll found, as the events the entry was watched for. An error or a hang-up makes every
// watched event ready: a read or write then sees the end or the error, as after select.
EventMask readyEvents(const pollfd& entry)
{
    const short ready = (entry.revents & (POLLERR | POLLHUP)) ? entry.events : entry.revents;
    EventMask events = 0;
    if (ready & POLLIN)
        events |= EventRead;
    if (ready & POLLOUT)
        events |= EventWrite;
    if (ready & POLLPRI)
        events |= EventException;
    return events;
}

} // namespace

SelectReactorCore::SelectReactorCore(SelectReactor* owner, int deadSocketCheckInterval, int deadSocketTimeout,
                                     int selectTimeout, PollFunction pollFunction)
    : m_owner(owner),
      m_deadSocketTimeout(deadSocketTimeout),
      m_deadSocketCheckInterval(deadSocketCheckInterval),
      m_selectTimeout(selectTimeout),
      m_poll(pollFunction),
      m_started(&m_lock),
      m_work(&m_lock),
      m_commandsDone(&m_lock),
      m_running(false),
      m_ownerGone(false),
      m_leaderId(0),
      m_lentTo(0),
      m_loans(0),
      m_watcherId(0),
      m_watcherAsleep(false),
      m_watch(&m_lock),
      m_idleFollowers(0),
      m_startingThreads(0),
      m_followers(&m_lock),
      m_wantedVersion(0),
      m_commandsQueued(0),
      m_commandsCarriedOut(0),
      m_commandsDonePending(false),
      m_nextSweep(0),
      m_pollSetVersion(0),
      m_pollFailureLog(logger())
{
    LOG4CXX_TRACE(logger(), "ctor");
}

SelectReactorCore::~SelectReactorCore()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

size_t SelectReactorCore::subscriberCount() const
{
    Common::AutoLock guard(m_lock);
    return m_subscribers.size();
}

void SelectReactorCore::startProcessing()
{
    LOG4CXX_TRACE(logger(), "startProcessing()");
    Common::AutoLock control(m_controlLock);
    Common::AutoLock guard(m_lock);
    if (m_running)
        return;
    m_running = true;
    m_leaderId = 0;
    // A thread whose work stopped the core may still run it: its loan is over.
    m_lentTo = 0;
    if (!startLoopThread())
    {
        m_running = false;
        throw InternalException("unable to start the select reactor thread", true);
    }
    while (m_leaderId == 0)
        m_started.Wait();
}

bool SelectReactorCore::startLoopThread()
{
    reapLoopThreads();
    if (m_threads.size() >= kMaxThreads)
        return false;
    std::unique_ptr<LoopThread> thread(new LoopThread());
    LoopThread* body = thread.get();
    try
    {
        // A thread holds the core for as long as it runs: the handle may go before it ends.
        const Common::SmartPtr<SelectReactorCore> self(this);
        body->thread.start("net.SelectReactor", [self, body] { self->run(body); });
    }
    catch (const std::exception&)
    {
        LOG4CXX_WARN(logger(), "unable to start another select reactor thread");
        return false;
    }
    m_threads.push_back(std::move(thread));
    ++m_startingThreads;
    return true;
}

void SelectReactorCore::reapLoopThreads()
{
    for (auto it = m_threads.begin(); it != m_threads.end();)
    {
        // A thread that is done never takes the lock again: joining it here waits for nothing else.
        if ((*it)->done && !(*it)->thread.isCurrent())
        {
            (*it)->thread.join();
            it = m_threads.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void SelectReactorCore::stopProcessing()
{
    LOG4CXX_TRACE(logger(), "stopProcessing()");
    Common::AutoLock control(m_controlLock);
    std::vector<std::unique_ptr<LoopThread>> threads;
    {
        Common::AutoLock guard(m_lock);
        m_running = false;
        m_work.Signal();
        m_followers.Broadcast();
        m_watch.Broadcast();
        m_commandsDone.Broadcast();
        // No thread starts once the core has stopped running.
        threads.swap(m_threads);
    }
    m_wakeUp.signal();
    std::unique_ptr<LoopThread> current;
    for (std::unique_ptr<LoopThread>& thread : threads)
    {
        // A pool thread that stops its own reactor (from the work it runs) ends after the work
        // returns, and its body still marks its entry done then: the entry stays with the core,
        // to be joined by a later start or stop or by the core's end.
        if (thread->thread.isCurrent())
            current = std::move(thread);
        else
            thread->thread.join();
    }

    std::vector<SubscriberList> lists;
    std::vector<CmdItem> commands;
    std::function<void()> work;
    {
        Common::AutoLock guard(m_lock);
        if (current)
            m_threads.push_back(std::move(current));
        takeAllSubscribers(lists, commands);
        // Work taken in the last cycle and never run.
        work.swap(m_offered);
    }
    // The references go here, without the lock: a subscriber's destructor may call back.
    letGoAtStop(lists, commands);
}

void SelectReactorCore::ownerReleased()
{
    m_owner = nullptr;
    if (t_leading == this)
    {
        // The caller may hold m_lock (a removal released the handle): only a flag, which the loop
        // reads after this cycle.
        m_ownerGone = true;
        return;
    }
    if (t_poolOf == this)
    {
        // Released by the work a pool thread runs, without the lock: the leader ends its loop.
        Common::AutoLock guard(m_lock);
        m_ownerGone = true;
        m_work.Signal();
        m_followers.Broadcast();
        m_watch.Broadcast();
        m_wakeUp.signal();
        return;
    }
    stopProcessing();
}

void SelectReactorCore::takeAllSubscribers(std::vector<SubscriberList>& lists, std::vector<CmdItem>& commands)
{
    lists.resize(4);
    lists[0].swap(m_subscribers);
    m_wanted.clear();
    m_deadlineOf.clear();
    m_slotOf.clear();
    m_deadlines.clear();
    ++m_wantedVersion;
    {
        Common::AutoLock announced(m_announcedLock);
        m_announced.clear();
    }
    lists[1].swap(m_failed);
    lists[2].swap(m_dropped);
    lists[3].swap(m_released);
    commands.swap(m_commands);
}

void SelectReactorCore::letGoAtStop(std::vector<SubscriberList>& lists, std::vector<CmdItem>& commands)
{
    for (SubscriberList& list : lists)
        for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : list)
            subscriber->onReactorStopped();
    for (const CmdItem& command : commands)
        if (command.add)
            command.subscriber->onReactorStopped();
    lists.clear();
    commands.clear();
}

void SelectReactorCore::registerSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "registerSubscriber");
    Common::AutoLock guard(m_lock);
    if (onReactorThread())
    {
        addSubscriber(subscriber, true);
        return;
    }
    if (!m_running)
        throw InternalException("select reactor is no longer operational", true);

    endLoan();
    const uint64_t ticket = queueCommand(true, subscriber);
    while (m_running && m_commandsCarriedOut < ticket)
        m_commandsDone.Wait();
    if (hasFailedSubscriber(subscriber))
        throw InternalException("the socket to watch is not open", true);
    // Carried out and added: the reactor may already have dropped it again, and then has told it.
    if (!m_running)
        throw InternalException("select reactor is no longer operational", true);
}

void SelectReactorCore::unregisterSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "unregisterSubscriber");
    SubscriberList released;
    {
        Common::AutoLock guard(m_lock);
        if (onReactorThread())
        {
            removeSubscriber(subscriber);
            return;
        }
        if (m_running)
        {
            endLoan();
            const uint64_t ticket = queueCommand(false, subscriber);
            while (m_running && m_commandsCarriedOut < ticket)
                m_commandsDone.Wait();
            return;
        }
        // No thread changes the lists: remove at once, so that no queued command keeps a
        // reference between a stopped reactor and its subscriber.
        removeSubscriber(subscriber);
        released.swap(m_released);
    }
}

void SelectReactorCore::interestChanged(ISelectEventSubscriber* subscriber)
{
    {
        Common::AutoLock guard(m_announcedLock);
        // Already announced: the wake-up that came with it is still to be acted on.
        if (!m_announced.insert(subscriber).second)
            return;
    }
    // The leader asks before its next wait anyway.
    if (t_leading != this)
        m_wakeUp.signal();
}

bool SelectReactorCore::onLoopThread()
{
    return t_leading != nullptr;
}

bool SelectReactorCore::isLoopThread() const
{
    return t_leading == this;
}

void SelectReactorCore::handOverBeforeBlocking()
{
    if (SelectReactorCore* const core = t_borrowing)
    {
        Common::AutoLock guard(core->m_lock);
        core->endLoan();
    }
}

void SelectReactorCore::endLoan()
{
    if (m_lentTo == 0 || m_lentTo != Common::PlatformThread::CurrentId())
        return;
    m_lentTo = 0;
    if (m_watcherId != 0)
        m_watch.Signal();
    else
        m_followers.Signal();
}

bool SelectReactorCore::offerFromLoop(std::function<void()>& work)
{
    return t_leading && t_leading->offer(work);
}

bool SelectReactorCore::offer(std::function<void()>& work)
{
    Common::AutoLock guard(m_lock);
    if (!keepsRunning() || m_offered)
        return false;
    // Someone must be there to take the loop from the work.
    if (!hasSpareThread() && !startLoopThread())
        return false;
    m_offered = std::move(work);
    return true;
}

bool SelectReactorCore::onReactorThread() const
{
    return m_running && m_leaderId == Common::PlatformThread::CurrentId();
}

uint64_t SelectReactorCore::queueCommand(bool add, ISelectEventSubscriber* subscriber)
{
    m_commands.push_back(CmdItem{add, subscriber});
    m_work.Signal();
    m_wakeUp.signal();
    return ++m_commandsQueued;
}

void SelectReactorCore::processCommands()
{
    LOG4CXX_TRACE(logger(), "processCommands");
    if (m_commands.empty())
        return;
    std::vector<CmdItem> commands;
    commands.swap(m_commands);
    for (CmdItem& command : commands)
    {
        if (command.add)
            addSubscriber(command.subscriber, false);
        else
            removeSubscriber(command.subscriber);
        m_released.push_back(command.subscriber);
    }
    m_commandsCarriedOut += commands.size();
    m_commandsDonePending = true; // told by settleOutsideLock, which follows in the same cycle
}

void SelectReactorCore::addSubscriber(ISelectEventSubscriber* subscriber, bool throwIfRefused)
{
    LOG4CXX_TRACE(logger(), "addSubscriber");
    if (subscriber->getSocket() < 0)
    {
        if (throwIfRefused)
            throw InternalException("the socket to watch is not open", true);
        m_failed.push_back(subscriber);
        return;
    }
    subscriber->setReactor(m_owner, SelectReactor::now());
    if (!m_slotOf.emplace(subscriber, m_subscribers.size()).second)
        return; // registered twice: watched once
    m_subscribers.push_back(subscriber);
    m_wanted.push_back(pollfd{-1, 0, 0});
    m_deadlineOf.push_back(0);
    askInterest(subscriber);
}

void SelectReactorCore::removeSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "removeSubscriber");
    subscriber->setReactor(nullptr, 0);
    const auto found = m_slotOf.find(subscriber);
    if (found == m_slotOf.end())
        return;
    const size_t slot = found->second;
    m_slotOf.erase(found);
    if (m_deadlineOf[slot] != 0)
        m_deadlines.erase(std::make_pair(m_deadlineOf[slot], subscriber));
    m_released.push_back(std::move(m_subscribers[slot]));
    // The last entry takes the free place.
    const size_t last = m_subscribers.size() - 1;
    if (slot != last)
    {
        m_subscribers[slot] = std::move(m_subscribers[last]);
        m_wanted[slot] = m_wanted[last];
        m_deadlineOf[slot] = m_deadlineOf[last];
        m_slotOf[m_subscribers[slot].get()] = slot;
    }
    m_subscribers.pop_back();
    m_wanted.pop_back();
    m_deadlineOf.pop_back();
    ++m_wantedVersion;
}

void SelectReactorCore::askInterest(ISelectEventSubscriber* subscriber)
{
    const auto found = m_slotOf.find(subscriber);
    if (found == m_slotOf.end())
        return;
    const size_t slot = found->second;
    short wanted = 0;
    socket_t socket = -1;
    EventTimeStamp deadline = 0;
    try
    {
        wanted = pollEvents(subscriber->interestingEvents());
        deadline = subscriber->nextDeadline();
        socket = subscriber->getSocket();
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "a subscriber failed to name its events and is being dropped");
        dropSubscriber(subscriber);
        return;
    }
    // poll leaves a negative descriptor alone: nothing watched, not even its hang-up.
    const pollfd entry{socket >= 0 && wanted != 0 ? socket : -1, socket >= 0 ? wanted : short(0), 0};
    if (entry.fd != m_wanted[slot].fd || entry.events != m_wanted[slot].events)
    {
        m_wanted[slot] = entry;
        ++m_wantedVersion;
    }
    if (deadline != m_deadlineOf[slot])
    {
        if (m_deadlineOf[slot] != 0)
            m_deadlines.erase(std::make_pair(m_deadlineOf[slot], subscriber));
        if (deadline != 0)
            m_deadlines.emplace(deadline, subscriber);
        m_deadlineOf[slot] = deadline;
    }
}

void SelectReactorCore::dropSubscriber(ISelectEventSubscriber* subscriber)
{
    subscriber->closeSocket();
    removeSubscriber(subscriber);
    m_dropped.push_back(subscriber);
}

bool SelectReactorCore::hasFailedSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "hasSubscriber");
    const auto entry = std::find(m_failed.begin(), m_failed.end(), subscriber);
    if (entry == m_failed.end())
        return false;
    m_released.push_back(*entry);
    m_failed.erase(entry);
    return true;
}

void SelectReactorCore::terminateSubscriber(ISelectEventSubscriber* subscriber)
{
    Common::AutoLock guard(m_lock);
    subscriber->closeSocket();
    removeSubscriber(subscriber);
    m_commandsDone.Broadcast();
}

bool SelectReactorCore::keepsRunning() const
{
    return m_running && !m_ownerGone;
}

void SelectReactorCore::run(LoopThread* self)
{
    uint64_t loansSeen = 0;
    const int id = Common::PlatformThread::CurrentId();
    t_poolOf = this;

    Common::AutoLock guard(m_lock);
    --m_startingThreads;
    while (keepsRunning())
    {
        if (m_leaderId == id)
        {
            LeadingScope leading(this);
            lead();
            if (m_offered && m_leaderId == id)
                lendAndRun(id);
        }
        else if (loopIsFree())
        {
            takeLoop(id);
        }
        else
        {
            if (m_watcherId == 0)
                m_watcherId = id;
            if (m_watcherId == id)
                watch(id, loansSeen);
            else if (!follow())
                break;
        }
    }
    if (m_leaderId == id)
        m_leaderId = 0;
    if (m_watcherId == id)
        m_watcherId = 0;
    if (m_ownerGone)
        settleAfterOwnerGone();
    self->done = true;
    // stopProcessing clears up after the join; a core whose handle went clears up here.
}

void SelectReactorCore::takeLoop(int id)
{
    m_leaderId = id;
    m_started.Broadcast();
    if (m_watcherId != id)
        return;
    // Another idle follower watches the loans of the new leader.
    m_watcherId = 0;
    if (m_idleFollowers > 0)
        m_followers.Signal();
}

void SelectReactorCore::watch(int id, uint64_t& loansSeen)
{
    Common::Time until;
    if (m_lentTo != 0)
    {
        until = m_lentAt + Common::TimeDelta::FromMicroseconds(kHandOverAfterUs);
        if (Common::Time::Now() >= until)
        {
            // The work has had the loop long enough: the channels are read on this thread now.
            m_lentTo = 0;
            takeLoop(id);
            // The next call this thread reads must find a thread to take the loop from it then,
            // without starting one on its way.
            if (!hasSpareThread())
                startLoopThread();
            return;
        }
    }
    else if (m_loans != loansSeen)
    {
        // Loans come one after the other: look again later rather than be woken by each.
        loansSeen = m_loans;
        until = Common::Time::Now() + Common::TimeDelta::FromMicroseconds(kHandOverAfterUs);
    }
    else
    {
        // Quiet for a whole look: sleep until a loan wakes this thread.
        m_watcherAsleep = true;
    }
    ++m_idleFollowers;
    if (until.isNull())
        m_watch.Wait();
    else
        m_watch.WaitForTimeout(until);
    --m_idleFollowers;
    m_watcherAsleep = false;
}

bool SelectReactorCore::follow()
{
    ++m_idleFollowers;
    const bool timedOut =
        m_followers.WaitForTimeout(Common::Time::Now() + Common::TimeDelta::FromMilliseconds(kFollowerIdleMs));
    --m_idleFollowers;
    // Idle for long, with the loop in other hands, no work counting on a follower and another
    // thread idle too: this thread is not needed.
    return !(timedOut && !loopIsFree() && !m_offered && m_idleFollowers > 0);
}

void SelectReactorCore::lead()
{
    try
    {
        processCommands();
        sweepWhenDue();
        // Before the loop may end: a subscriber dropped in this cycle is told even when its
        // release was the handle's last reference.
        settleOutsideLock();
        if (!keepsRunning())
            return;
        if (m_subscribers.empty())
        {
            if (m_commands.empty() && !m_offered)
                m_work.Wait();
            return;
        }
        runCycle();
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "reactor cycle");
    }
}

void SelectReactorCore::sweepWhenDue()
{
    if (m_deadSocketCheckInterval <= 0)
        return;
    const EventTimeStamp now = SelectReactor::now();
    if (now < m_nextSweep)
        return;
    clearDeadSockets(now);
    m_nextSweep = now + static_cast<EventTimeStamp>(m_deadSocketCheckInterval);
}

int SelectReactorCore::waitTimeout(EventTimeStamp deadline) const
{
    if (m_deadSocketCheckInterval > 0 && (deadline == 0 || m_nextSweep < deadline))
        deadline = m_nextSweep;
    // Without a wake-up descriptor another thread's work is seen only when a wait ends by itself.
    const int longest = m_wakeUp.valid() ? -1 : std::max(0, m_selectTimeout);
    if (deadline == 0)
        return longest;
    const EventTimeStamp now = SelectReactor::now();
    if (deadline <= now)
        return 0;
    const EventTimeStamp left = std::min<EventTimeStamp>(deadline - now, std::numeric_limits<int>::max());
    return longest < 0 ? static_cast<int>(left) : std::min(longest, static_cast<int>(left));
}

void SelectReactorCore::lendAndRun(int id)
{
    std::function<void()> work;
    work.swap(m_offered);
    m_leaderId = 0;
    m_lentTo = id;
    m_lentAt = Common::Time::Now();
    ++m_loans;
    if (m_watcherAsleep)
    {
        m_watcherAsleep = false;
        m_watch.Signal();
    }
    else if (m_watcherId == 0)
    {
        // offer made sure that a follower waits or was started; one of them watches.
        m_followers.Signal();
    }
    t_leading = nullptr;
    t_borrowing = this;
    {
        Common::AutoUnlock unlocked(m_lock);
        try
        {
            work();
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "work taken from a callback");
        }
        // What the work captured goes here, still without the lock.
        work = nullptr;
    }
    t_borrowing = nullptr;
    // Nobody needed the loop meanwhile: this thread leads on, and no other was woken.
    if (m_lentTo == id)
    {
        m_lentTo = 0;
        m_leaderId = id;
    }
}

void SelectReactorCore::settleAfterOwnerGone()
{
    // Nobody holds the handle any more: the reactor stops by itself. What is left goes without
    // the lock; the core itself goes with the last thread's reference once its body returns.
    LOG4CXX_DEBUG(logger(), "the reactor was released on one of its own threads and stops");
    m_running = false;
    m_followers.Broadcast();
    m_watch.Broadcast();
    std::vector<SubscriberList> lists;
    std::vector<CmdItem> commands;
    takeAllSubscribers(lists, commands);
    std::function<void()> work;
    work.swap(m_offered);
    Common::AutoUnlock unlocked(m_lock);
    letGoAtStop(lists, commands);
    work = nullptr;
}

void SelectReactorCore::runCycle()
{
    refreshInterest();
    const int timeout = waitTimeout(m_deadlines.empty() ? 0 : m_deadlines.begin()->first);
    syncPollSet();
    int result;
    int error;
    {
        Common::AutoUnlock unlocked(m_lock);
        result = m_poll(m_pollSet.data(), m_pollSet.size(), timeout);
        error = errno;
        if (result < 0 && (error == ENOMEM || error == EAGAIN))
            Common::PlatformThread::Sleep(kPollRetryPauseMs);
    }
    if (result > 0 && (m_pollSet[0].revents & POLLIN))
    {
        m_wakeUp.drain();
        --result;
    }
    if (result < 0)
        handleSelectFailure(error);
    else if (result > 0)
        collectReady(result);
    Common::AutoUnlock unlocked(m_lock);
    dispatchEvents();
    // The references go without the lock: a subscriber's destructor may call back.
    m_ready.clear();
}

void SelectReactorCore::refreshInterest()
{
    std::unordered_set<ISelectEventSubscriber*> announced;
    {
        Common::AutoLock guard(m_announcedLock);
        announced.swap(m_announced);
    }
    for (ISelectEventSubscriber* subscriber : announced)
        askInterest(subscriber);
    if (m_deadlines.empty())
        return;
    const EventTimeStamp now = SelectReactor::now();
    std::vector<ISelectEventSubscriber*> due;
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= now; ++it)
        due.push_back(it->second);
    for (ISelectEventSubscriber* subscriber : due)
        askInterest(subscriber);
}

void SelectReactorCore::syncPollSet()
{
    if (m_pollSetVersion == m_wantedVersion && m_pollSet.size() == m_wanted.size() + kFirstSubscriberSlot)
        return;
    m_pollSet.resize(m_wanted.size() + kFirstSubscriberSlot);
    // An invalid wake-up descriptor (negative) is ignored by poll.
    m_pollSet[0] = pollfd{m_wakeUp.descriptor(), POLLIN, 0};
    std::copy(m_wanted.begin(), m_wanted.end(), m_pollSet.begin() + kFirstSubscriberSlot);
    m_pollSetVersion = m_wantedVersion;
}

void SelectReactorCore::collectReady(int readyCount)
{
    // Only a removal after a stop changes the set while the leader waits; nothing is called then.
    if (m_pollSetVersion != m_wantedVersion)
        return;
    for (size_t slot = kFirstSubscriberSlot; slot < m_pollSet.size() && readyCount > 0; ++slot)
    {
        const pollfd& entry = m_pollSet[slot];
        if (entry.revents == 0)
            continue;
        --readyCount;
        m_ready.push_back(ReadyEntry{m_subscribers[slot - kFirstSubscriberSlot], entry});
    }
    for (ReadyEntry& ready : m_ready)
    {
        ISelectEventSubscriber* const subscriber = ready.subscriber.get();
        if (subscriber->getSocket() != ready.entry.fd)
        {
            // Closed or given up by its owner, which is removing it or watches another descriptor
            // now: nothing for this one, and the reactor asks what it waits for.
            ready.entry.revents = 0;
            askInterest(subscriber);
        }
        else if (ready.entry.revents & POLLNVAL)
        {
            ready.entry.revents = 0;
            LOG4CXX_ERROR(logger(),
                          "descriptor " << ready.entry.fd << " is no longer open; its subscriber is being dropped");
            dropSubscriber(subscriber);
        }
    }
}

void SelectReactorCore::handleSelectFailure(int error)
{
    if (error == EINTR)
        return; // a signal: the next cycle waits again
    if (error == ENOMEM || error == EAGAIN)
    {
        // The system is short of memory for the wait's bookkeeping: every subscriber stays, and
        // the next cycle tries again after the pause.
        m_pollFailureLog.report(log4cxx::Level::getWarn(), SelectReactor::now(),
                                std::string("poll failed (") + std::strerror(error) + "), trying again in " +
                                    std::to_string(kPollRetryPauseMs) + " ms");
        return;
    }
    LOG4CXX_FATAL(logger(), "select returned < 0");
    const SubscriberList subscribers(m_subscribers);
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : subscribers)
        dropSubscriber(subscriber);
}

void SelectReactorCore::dispatchEvents()
{
    if (m_ready.empty())
        return;
    const EventTimeStamp stamp = SelectReactor::now();
    for (const ReadyEntry& ready : m_ready)
    {
        ISelectEventSubscriber* const subscriber = ready.subscriber.get();
        // Closed by a callback earlier in this cycle.
        if (ready.entry.revents == 0 || subscriber->getSocket() != ready.entry.fd)
            continue;
        const EventMask events = readyEvents(ready.entry);
        if (events == 0)
            continue;
        bool keep = false;
        try
        {
            keep = subscriber->onEvents(events, stamp);
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "event handling");
        }
        if (!keep)
            terminateSubscriber(subscriber);
        else
            interestChanged(subscriber); // what it waits for follows from what it just did
    }
}

void SelectReactorCore::clearDeadSockets(EventTimeStamp now)
{
    LOG4CXX_TRACE(logger(), "clearDeadSockets");
    const EventTimeStamp timeout = static_cast<EventTimeStamp>(static_cast<int64_t>(m_deadSocketTimeout));
    const SubscriberList subscribers(m_subscribers);
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : subscribers)
    {
        const EventTimeStamp last = subscriber->getLastEventTime();
        if (last == 0 || now <= last || now - last <= timeout)
            continue;
        // A peer that goes silent on many connections at once makes one line a second.
        TRELLON_LOG_THROTTLED(
            logger(), log4cxx::Level::getWarn(), "clearDeadSockets: subscriber to peer '" << [&] {
                const net::URI peer = FromSocketPeer(subscriber->getSocket(), "tcp");
                std::ostringstream text;
                text << peer.getHost() << ":" << peer.getPort();
                return text.str();
            }() << "' timed out and is being terminated");
        dropSubscriber(subscriber);
    }
}

void SelectReactorCore::settleOutsideLock()
{
    if (m_dropped.empty() && m_released.empty() && !m_commandsDonePending)
        return;
    SubscriberList dropped, released;
    dropped.swap(m_dropped);
    released.swap(m_released);
    const bool commandsDone = std::exchange(m_commandsDonePending, false);
    Common::AutoUnlock unlocked(m_lock);
    if (commandsDone)
        m_commandsDone.Broadcast();
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : dropped)
    {
        try
        {
            subscriber->onDropped();
        }
        catch (...)
        {
            LOG4CXX_ERROR(logger(), "a dropped subscriber failed while being told");
        }
    }
    dropped.clear();
    released.clear();
}

} // namespace socketio
