#include "socketio/SelectReactorCore.h"

#include "socketio/SelectReactor.h"

#include "Common/Logging.h"
#include "Common/PlatformThread.h"
#include "net/InternalException.h"
#include "socketio/InternalException.h"
#include "socketio/Socket.h"

#include <log4cxx/logger.h>

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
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

constexpr EventMask kAllEvents = EventRead | EventWrite | EventException;

uint32_t waitSetEvents(EventMask events)
{
    uint32_t wanted = 0;
    if (events & EventRead)
        wanted |= EPOLLIN;
    if (events & EventWrite)
        wanted |= EPOLLOUT;
    if (events & EventException)
        wanted |= EPOLLPRI;
    return wanted;
}

// What the wait found, as far as wanted asked for it. An error or a hang-up makes every wanted
// event ready: a read or write then sees the end or the error, as after select.
EventMask readyEvents(uint32_t found, EventMask wanted)
{
    if (found & (EPOLLERR | EPOLLHUP))
        return wanted;
    EventMask events = 0;
    if (found & EPOLLIN)
        events |= EventRead;
    if (found & EPOLLOUT)
        events |= EventWrite;
    if (found & EPOLLPRI)
        events |= EventException;
    return events & wanted;
}

} // namespace

SelectReactorCore::SelectReactorCore(SelectReactor* owner, int deadSocketCheckInterval, int deadSocketTimeout,
                                     int selectTimeout, WaitFunction waitFunction)
    : m_owner(owner),
      m_deadSocketTimeout(deadSocketTimeout),
      m_deadSocketCheckInterval(deadSocketCheckInterval),
      m_selectTimeout(selectTimeout),
      m_waitFunction(waitFunction),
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
      m_callerLeading(false),
      m_callersSpell(false),
      m_callerLeads(0),
      m_takeNow(false),
      m_plainWaiters(0),
      m_callerMissed(false),
      m_stepAside(false),
      m_turnWaiters(0),
      m_loopLeft(&m_lock),
      m_commandsQueued(0),
      m_commandsCarriedOut(0),
      m_commandsDonePending(false),
      m_nextSweep(0),
      m_waitSet(::epoll_create1(EPOLL_CLOEXEC)),
      m_events(kMaxEventsPerWait),
      m_visited(0),
      m_pollFailureLog(logger())
{
    LOG4CXX_TRACE(logger(), "ctor");
    if (m_waitSet.get() < 0)
        return; // startProcessing refuses to run
    if (m_wakeUp.valid())
    {
        epoll_event entry{};
        entry.events = EPOLLIN;
        entry.data.fd = m_wakeUp.descriptor();
        ::epoll_ctl(m_waitSet.get(), EPOLL_CTL_ADD, m_wakeUp.descriptor(), &entry);
    }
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
    if (m_waitSet.get() < 0)
        throw InternalException("unable to create the select reactor's wait set", true);
    m_running = true;
    m_leaderId = 0;
    // A thread whose work stopped the core may still run it: its loan is over.
    m_lentTo = 0;
    m_callersSpell = m_takeNow = m_callerMissed = m_stepAside = false;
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
        // A caller that leads sees the stop when its wait or its callbacks end.
        m_loopLeft.Broadcast();
        while (m_callerLeading && t_leading != this)
            m_loopLeft.Wait();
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
    // The descriptors are still open: they leave the wait set before anyone closes them.
    for (const auto& watched : m_watched)
        if (watched.second.registered != 0)
            ::epoll_ctl(m_waitSet.get(), EPOLL_CTL_DEL, watched.first, nullptr);
    m_watched.clear();
    m_interests.clear();
    m_slotOf.clear();
    m_deadlines.clear();
    for (auto& unwatchable : m_unwatchable)
        lists[0].push_back(std::move(unwatchable.first));
    m_unwatchable.clear();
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
        addSubscriber(subscriber, Refusal::Throw);
        return;
    }
    if (!m_running)
        throw InternalException("select reactor is no longer operational", true);
    // A thread that leads another reactor's loop (a listener handing its accepted connection to
    // this one) must not wait for this loop: two loops waiting for each other would both stop.
    if (t_leading != nullptr)
    {
        queueCommand(true, subscriber, true);
        return;
    }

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
        if (m_running && t_leading != nullptr)
        {
            // Another reactor's loop (one end of a relay spanning two reactors) must not wait for
            // this one, which may be waiting for it in turn: the removal is queued. Until it is
            // carried out a close of the subscriber's owner is handed over (closeSocket).
            queueCommand(false, subscriber, true);
            return;
        }
        if (m_running)
        {
            endLoan();
            const uint64_t ticket = queueCommand(false, subscriber);
            while (m_running && m_commandsCarriedOut < ticket)
                m_commandsDone.Wait();
            if (m_commandsCarriedOut >= ticket)
                return;
        }
        // Stopped, before or while the command waited: remove at once, so that the subscriber
        // leaves with its reactor cleared (its owner closes at once then) and no queued command
        // keeps a reference between a stopped reactor and its subscriber.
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
    if (m_lentTo == 0 || m_lentTo != Common::PlatformThread::CurrentHandle())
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
    // A caller leads only to be there when its answer comes, not to run servants.
    if (!keepsRunning() || m_offered || m_callerLeading)
        return false;
    // Someone must be there to take the loop from the work.
    if (!hasSpareThread() && !startLoopThread())
        return false;
    m_offered = std::move(work);
    return true;
}

bool SelectReactorCore::onReactorThread() const
{
    return m_running && m_leaderId == Common::PlatformThread::CurrentHandle();
}

uint64_t SelectReactorCore::queueCommand(bool add, ISelectEventSubscriber* subscriber, bool unwaited)
{
    m_commands.push_back(CmdItem{add, subscriber, unwaited});
    m_work.Signal();
    m_wakeUp.signal();
    // Between two callers' waits nobody runs the loop: the caller of this waits for it.
    if (m_callersSpell && loopIsFree())
    {
        m_takeNow = true;
        wakeWatcher();
    }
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
            addSubscriber(command.subscriber, command.unwaited ? Refusal::Drop : Refusal::Keep);
        else
            removeSubscriber(command.subscriber);
        m_released.push_back(command.subscriber);
    }
    m_commandsCarriedOut += commands.size();
    m_commandsDonePending = true; // told by settleOutsideLock, which follows in the same cycle
}

void SelectReactorCore::addSubscriber(ISelectEventSubscriber* subscriber, Refusal refusal)
{
    LOG4CXX_TRACE(logger(), "addSubscriber");
    if (subscriber->getSocket() < 0)
    {
        if (refusal == Refusal::Throw)
            throw InternalException("the socket to watch is not open", true);
        if (refusal == Refusal::Keep)
            m_failed.push_back(subscriber);
        else
            m_dropped.push_back(subscriber);
        return;
    }
    subscriber->setReactor(m_owner, SelectReactor::now());
    if (!m_slotOf.emplace(subscriber, m_subscribers.size()).second)
        return; // registered twice: watched once
    m_subscribers.push_back(subscriber);
    m_interests.push_back(Interest{-1, 0, 0, 0});
    askInterest(subscriber);
}

void SelectReactorCore::removeSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "removeSubscriber");
    const auto found = m_slotOf.find(subscriber);
    if (found == m_slotOf.end())
    {
        subscriber->setReactor(nullptr, 0);
        return;
    }
    const size_t slot = found->second;
    const Interest interest = m_interests[slot];
    if (interest.deadline != 0)
        m_deadlines.erase(std::make_pair(interest.deadline, subscriber));
    refile(subscriber, interest.socket, -1);
    m_slotOf.erase(subscriber);
    // Only now, with the descriptor out of the wait set: from here on its owner closes it at once,
    // and a close it handed over happens here.
    subscriber->setReactor(nullptr, 0);
    m_released.push_back(std::move(m_subscribers[slot]));
    // The last entry takes the free place.
    const size_t last = m_subscribers.size() - 1;
    if (slot != last)
    {
        m_subscribers[slot] = std::move(m_subscribers[last]);
        m_interests[slot] = m_interests[last];
        m_slotOf[m_subscribers[slot].get()] = slot;
    }
    m_subscribers.pop_back();
    m_interests.pop_back();
}

void SelectReactorCore::askInterest(ISelectEventSubscriber* subscriber)
{
    const auto found = m_slotOf.find(subscriber);
    if (found == m_slotOf.end())
        return;
    const size_t slot = found->second;
    ++m_visited;
    EventMask wanted = 0;
    socket_t socket = -1;
    EventTimeStamp deadline = 0;
    try
    {
        wanted = subscriber->interestingEvents() & kAllEvents;
        deadline = subscriber->nextDeadline();
        socket = subscriber->getSocket();
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "a subscriber failed to name its events and is being dropped");
        dropSubscriber(subscriber);
        return;
    }
    if (socket < 0)
    {
        socket = -1;
        wanted = 0;
    }
    Interest& interest = m_interests[slot];
    // Reading again after a pause: the silence that the sweep judges starts now.
    if ((wanted & EventRead) && !(interest.events & EventRead))
        interest.readingSince = SelectReactor::now();
    const socket_t filedUnder = interest.socket;
    const EventMask before = interest.events;
    interest.socket = socket;
    interest.events = wanted;
    if (socket != filedUnder)
        refile(subscriber, filedUnder, socket);
    else if (wanted != before && socket >= 0)
        updateWaitSet(socket);
    if (deadline != interest.deadline)
    {
        if (interest.deadline != 0)
            m_deadlines.erase(std::make_pair(interest.deadline, subscriber));
        if (deadline != 0)
            m_deadlines.emplace(deadline, subscriber);
        interest.deadline = deadline;
    }
}

void SelectReactorCore::refile(ISelectEventSubscriber* subscriber, socket_t from, socket_t to)
{
    if (from >= 0)
    {
        const auto found = m_watched.find(from);
        if (found != m_watched.end())
        {
            std::vector<ISelectEventSubscriber*>& filed = found->second.subscribers;
            const auto entry = std::find(filed.begin(), filed.end(), subscriber);
            if (entry != filed.end())
                filed.erase(entry);
            updateWaitSet(from);
        }
    }
    if (to >= 0)
    {
        m_watched[to].subscribers.push_back(subscriber);
        updateWaitSet(to);
    }
}

void SelectReactorCore::updateWaitSet(socket_t socket)
{
    const auto found = m_watched.find(socket);
    if (found == m_watched.end())
        return;
    Watched& watched = found->second;
    uint32_t wanted = 0;
    for (ISelectEventSubscriber* subscriber : watched.subscribers)
        wanted |= waitSetEvents(m_interests[m_slotOf.at(subscriber)].events);
    if (wanted == watched.registered)
    {
        if (watched.subscribers.empty())
            m_watched.erase(found);
        return;
    }
    const int waitSet = m_waitSet.get();
    if (wanted == 0)
    {
        // Fails only when the descriptor was closed behind the reactor's back: nothing to remove.
        ::epoll_ctl(waitSet, EPOLL_CTL_DEL, socket, nullptr);
        watched.registered = 0;
        if (watched.subscribers.empty())
            m_watched.erase(found);
        return;
    }
    epoll_event entry{};
    entry.events = wanted;
    entry.data.fd = socket;
    int result = ::epoll_ctl(waitSet, watched.registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &entry);
    // The set's own idea of the descriptor may differ from ours when the descriptor was closed
    // behind the reactor's back and its number given to another: the other operation fits then.
    if (result < 0 && (errno == EEXIST || errno == ENOENT))
        result = ::epoll_ctl(waitSet, errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &entry);
    if (result == 0)
    {
        watched.registered = wanted;
        return;
    }
    const int error = errno;
    watched.registered = 0;
    for (ISelectEventSubscriber* subscriber : watched.subscribers)
        m_unwatchable.emplace_back(subscriber, error);
}

void SelectReactorCore::dropUnwatchable()
{
    while (!m_unwatchable.empty())
    {
        std::vector<std::pair<Common::SmartPtr<ISelectEventSubscriber>, int>> unwatchable;
        unwatchable.swap(m_unwatchable);
        for (const auto& entry : unwatchable)
        {
            const auto found = m_slotOf.find(entry.first.get());
            if (found == m_slotOf.end())
                continue; // gone meanwhile
            const socket_t socket = m_interests[found->second].socket;
            if (entry.second == EBADF)
                LOG4CXX_ERROR(logger(),
                              "descriptor " << socket << " is no longer open; its subscriber is being dropped");
            else
                LOG4CXX_ERROR(logger(), "descriptor " << socket << " cannot be watched (" << std::strerror(entry.second)
                                                      << "); its subscriber is being dropped");
            dropSubscriber(entry.first);
        }
    }
}

void SelectReactorCore::dropSubscriber(ISelectEventSubscriber* subscriber)
{
    // Out of the wait set first, while its descriptor is still open.
    const Common::SmartPtr<ISelectEventSubscriber> held(subscriber);
    removeSubscriber(subscriber);
    subscriber->closeSocket();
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
    // Out of the wait set first, while its descriptor is still open.
    removeSubscriber(subscriber);
    subscriber->closeSocket();
    m_commandsDone.Broadcast();
}

bool SelectReactorCore::keepsRunning() const
{
    return m_running && !m_ownerGone;
}

void SelectReactorCore::waitLeading(const std::function<bool()>& arrived, const Common::Time& deadline,
                                    const std::function<void()>& waitOtherwise)
{
    if (t_leading || t_borrowing || t_poolOf == this)
    {
        waitOtherwise();
        return;
    }
    bool askStepAside = false;
    {
        Common::AutoLock guard(m_lock);
        for (bool waitedForTurn = false; keepsRunning() && !m_subscribers.empty();)
        {
            if (loopIsFree())
            {
                leadForCaller(arrived, deadline);
                if (arrived() || Common::Time::Now() >= deadline)
                    return;
                break;
            }
            // The pool's leader is about to leave the loop to callers: worth a short wait, once.
            if (!m_stepAside || waitedForTurn)
                break;
            waitedForTurn = true;
            ++m_turnWaiters;
            m_loopLeft.WaitForTimeout(
                std::min(deadline, Common::Time::Now() + Common::TimeDelta::FromMicroseconds(kHandOverAfterUs)));
            --m_turnWaiters;
            if (arrived() || Common::Time::Now() >= deadline)
                return;
        }
        if (m_leaderId != 0 && !m_callerLeading)
            m_callerMissed = true;
        ++m_plainWaiters;
        {
            Common::AutoUnlock unlocked(m_lock);
            waitOtherwise();
        }
        --m_plainWaiters;
        // The pool read this caller's answer: it leaves the loop to callers once none waits.
        askStepAside = m_callerMissed && m_plainWaiters == 0 && !m_stepAside && keepsRunning() && m_leaderId != 0 &&
                       !m_callerLeading;
        if (askStepAside)
            m_stepAside = true;
    }
    if (askStepAside)
        m_wakeUp.signal();
}

void SelectReactorCore::leadForCaller(const std::function<bool()>& arrived, const Common::Time& deadline)
{
    const ThreadKey id = Common::PlatformThread::CurrentHandle();
    m_leaderId = id;
    m_callerLeading = true;
    ++m_callerLeads;
    if (!m_callersSpell)
    {
        m_callersSpell = true;
        wakeWatcher();
    }
    {
        LeadingScope leading(this);
        try
        {
            for (;;)
            {
                processCommands();
                dropUnwatchable();
                sweepWhenDue();
                settleOutsideLock();
                const Common::TimeDelta left = deadline - Common::Time::Now();
                if (!keepsRunning() || m_leaderId != id || m_subscribers.empty() || arrived() ||
                    left <= Common::TimeDelta())
                    break;
                // Rounded up: a wait that ends a little before the deadline would only come round.
                runCycle(SelectReactor::now() + (left.InMicroseconds() + 999) / 1000);
            }
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "reactor cycle");
        }
    }
    m_callerLeading = false;
    if (m_leaderId == id)
        m_leaderId = 0;
    m_loopLeft.Broadcast();
    if (keepsRunning())
    {
        // What others wait for their own way, and commands queued meanwhile, must not wait for a look.
        if (m_plainWaiters > 0 || !m_commands.empty())
            m_takeNow = true;
        if (m_takeNow || m_watcherAsleep)
            wakeWatcher();
    }
}

void SelectReactorCore::stepAside(ThreadKey id)
{
    m_stepAside = false;
    m_callerMissed = false;
    // Others that wait their own way need a reader: unless a caller waits to be it, the pool reads on.
    if (keepsRunning() && m_leaderId == id && (m_plainWaiters == 0 || m_turnWaiters > 0))
    {
        m_leaderId = 0;
        m_callersSpell = true;
        // Counted as a caller's turn: the watcher leaves the loop free for a whole look first.
        ++m_callerLeads;
        // Without a watcher this thread watches; one that sleeps until a loan must look now.
        if (m_watcherId != 0 && m_watcherAsleep)
        {
            m_watcherAsleep = false;
            m_watch.Signal();
        }
    }
    m_loopLeft.Broadcast();
}

void SelectReactorCore::wakeWatcher()
{
    if (m_watcherId != 0)
    {
        if (m_watcherAsleep || m_takeNow)
        {
            m_watcherAsleep = false;
            m_watch.Signal();
        }
    }
    else if (m_idleFollowers > 0)
    {
        m_followers.Signal();
    }
    else if (m_startingThreads == 0)
    {
        startLoopThread();
    }
}

void SelectReactorCore::run(LoopThread* self)
{
    uint64_t loansSeen = 0;
    uint64_t callerLeadsSeen = 0;
    const ThreadKey id = Common::PlatformThread::CurrentHandle();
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
            else if (m_stepAside && m_leaderId == id)
                stepAside(id);
        }
        else if (loopIsFree() && !m_callersSpell)
        {
            takeLoop(id);
        }
        else
        {
            if (m_watcherId == 0)
                m_watcherId = id;
            if (m_watcherId == id)
                watch(id, loansSeen, callerLeadsSeen);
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

void SelectReactorCore::takeLoop(ThreadKey id)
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

void SelectReactorCore::watch(ThreadKey id, uint64_t& loansSeen, uint64_t& callerLeadsSeen)
{
    Common::Time until;
    if (m_callersSpell)
    {
        const bool quiet = m_callerLeads == callerLeadsSeen;
        if (loopIsFree() && (m_takeNow || quiet))
        {
            // No caller came for a whole look, or one handed the loop on: the pool leads again.
            m_callersSpell = m_takeNow = false;
            takeLoop(id);
            return;
        }
        callerLeadsSeen = m_callerLeads;
        // One caller has led for a whole look: it wakes this thread as it leaves, rather than
        // this thread looking at it all the while.
        if (m_callerLeading && quiet)
            m_watcherAsleep = true;
        else
            until = Common::Time::Now() + Common::TimeDelta::FromMicroseconds(kHandOverAfterUs);
    }
    else if (m_lentTo != 0)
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
        dropUnwatchable();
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
    if (m_turns.workLeft())
        return 0; // ready work that waits its turn is ready still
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

void SelectReactorCore::lendAndRun(ThreadKey id)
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

void SelectReactorCore::runCycle(EventTimeStamp until)
{
    refreshInterest();
    dropUnwatchable();
    EventTimeStamp deadline = m_deadlines.empty() ? 0 : m_deadlines.begin()->first;
    if (until != 0 && (deadline == 0 || until < deadline))
        deadline = until;
    const int timeout = waitTimeout(deadline);
    int result;
    int error;
    {
        Common::AutoUnlock unlocked(m_lock);
        result = m_waitFunction(m_waitSet.get(), m_events.data(), static_cast<int>(m_events.size()), timeout);
        error = errno;
        if (result < 0 && (error == ENOMEM || error == EAGAIN))
            Common::PlatformThread::Sleep(kWaitRetryPauseMs);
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

void SelectReactorCore::collectReady(int readyCount)
{
    for (int i = 0; i < readyCount; ++i)
    {
        const epoll_event& event = m_events[static_cast<size_t>(i)];
        const socket_t socket = event.data.fd;
        if (socket == m_wakeUp.descriptor())
        {
            m_wakeUp.drain();
            continue;
        }
        // Gone from the set while the leader waited (a removal after a stop): nothing to call.
        const auto found = m_watched.find(socket);
        if (found == m_watched.end())
            continue;
        for (ISelectEventSubscriber* subscriber : found->second.subscribers)
        {
            ++m_visited;
            const EventMask events = readyEvents(event.events, m_interests[m_slotOf.at(subscriber)].events);
            if (events != 0)
                m_ready.push_back(ReadyEntry{subscriber, socket, events});
        }
    }
    for (size_t i = 0; i < m_ready.size(); ++i)
    {
        ReadyEntry& ready = m_ready[i];
        ISelectEventSubscriber* const subscriber = ready.subscriber.get();
        if (subscriber->getSocket() != ready.socket)
        {
            // Closed or given up by its owner, which is removing it or watches another descriptor
            // now: nothing for this one, and the reactor asks what it waits for.
            ready.events = 0;
            askInterest(subscriber);
        }
        else if (const std::string* client = subscriber->turnsClient())
        {
            ready.inTurns = true;
            m_turns.file(*client, i);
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
                                    std::to_string(kWaitRetryPauseMs) + " ms");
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
    {
        m_turns.endCycle();
        return;
    }
    const EventTimeStamp stamp = SelectReactor::now();
    for (const ReadyEntry& ready : m_ready)
        if (!ready.inTurns)
            dispatchOne(ready, stamp);
    // Each turn is charged to its client with what it took, so that the client served least
    // lately goes first.
    using Clock = std::chrono::steady_clock;
    Clock::time_point began = Clock::now();
    const Clock::time_point until = began + std::chrono::microseconds(kTurnsBudgetUs);
    for (int turns = 0; turns < kTurnsPerCycle; ++turns)
    {
        const std::optional<size_t> next = m_turns.next();
        if (!next)
            break;
        dispatchOne(m_ready[*next], stamp);
        const Clock::time_point ended = Clock::now();
        m_turns.charge(std::chrono::duration_cast<std::chrono::nanoseconds>(ended - began).count());
        began = ended;
        if (ended >= until)
            break;
    }
    m_turns.endCycle();
}

void SelectReactorCore::dispatchOne(const ReadyEntry& ready, EventTimeStamp stamp)
{
    ISelectEventSubscriber* const subscriber = ready.subscriber.get();
    // Closed by a callback earlier in this cycle.
    if (ready.events == 0 || subscriber->getSocket() != ready.socket)
        return;
    bool keep = false;
    try
    {
        keep = subscriber->onEvents(ready.events, stamp);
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

void SelectReactorCore::clearDeadSockets(EventTimeStamp now)
{
    LOG4CXX_TRACE(logger(), "clearDeadSockets");
    const EventTimeStamp timeout = static_cast<EventTimeStamp>(static_cast<int64_t>(m_deadSocketTimeout));
    const SubscriberList subscribers(m_subscribers);
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : subscribers)
    {
        const auto found = m_slotOf.find(subscriber.get());
        if (found == m_slotOf.end())
            continue; // dropped earlier in this sweep
        const Interest interest = m_interests[found->second];
        // No wait reports a descriptor closed behind the reactor's back.
        if (interest.socket >= 0 && ::fcntl(interest.socket, F_GETFD) < 0 && errno == EBADF)
        {
            LOG4CXX_ERROR(logger(),
                          "descriptor " << interest.socket << " is no longer open; its subscriber is being dropped");
            dropSubscriber(subscriber);
            continue;
        }
        // Reading paused by its owner: its peer is not silent, it is not being heard.
        if (!(interest.events & EventRead))
            continue;
        const EventTimeStamp lastEvent = subscriber->getLastEventTime();
        if (lastEvent == 0)
            continue;
        const EventTimeStamp last = std::max(lastEvent, interest.readingSince);
        if (now <= last || now - last <= timeout)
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
