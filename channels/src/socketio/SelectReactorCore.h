// The state and the thread of a select reactor, apart from the handle its users hold.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "net/LogThrottle.h"
#include "socketio/ISelectEventSubscriber.h"
#include "socketio/ReadyTurns.h"
#include "socketio/SelectReactor.h"
#include "socketio/WakeUpEvent.h"

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace socketio {

// Waits in epoll on the descriptors of all subscribers and calls each ready subscriber back on its
// thread ("net.SelectReactor"). Drops subscribers that stay silent longer than the dead-socket
// time-out, and takes registrations and removals from any thread. Any open descriptor can be
// watched, however high its number; the number of subscribers is bounded only by the process's
// descriptors.
//
// A wake-up costs what is ready: the kernel keeps the wait set between cycles, and a subscriber is
// asked what it waits for (interestingEvents, nextDeadline) only when it joins, after its onEvents,
// when its deadline comes and when it announces a change (interestChanged); only an answer that
// differs from the last one changes the wait set. A wait returns the ready descriptors alone, and
// only their subscribers are called. The dead-socket sweep walks every subscriber, at its own
// interval only; it also drops the subscriber of a descriptor that was closed behind the
// reactor's back, which no wait reports. A subscriber whose interest lacks EventRead has paused
// its reading: the sweep leaves it alone, and its silence counts from when it asks to read again.
//
// The wait set names descriptors by number, and several subscribers may share one: the set
// watches the union of what they want and a ready descriptor calls each of them with its share.
// A descriptor leaves the set before anybody closes it, so its number cannot pass to another
// connection while the set names it, and a copy that lives on elsewhere (in a child being started)
// never reports to a subscriber that is gone. The reactor closes a subscriber's descriptor only
// after removing it; a removal clears the subscriber's reactor (setReactor) only after its
// descriptor left the set, all under the core's lock, and an owner that closes while its reactor
// is set only hands the close over (ISelectEventSubscriber::closeSocket): the descriptor of a
// registered subscriber stays open until its removal. Every epoll_ctl thus names a descriptor
// that is open and watched for a registered subscriber, or, at the stop, one that was. A
// subscriber whose descriptor was closed or given up by its owner (it shows at its next event) is
// asked again and leaves the set. An
// error or hang-up on a descriptor makes every event it is watched for ready, as select reports
// it; a subscriber that asks for nothing is out of the set, hang-up included.
//
// A wait that fails for want of memory is tried again after kWaitRetryPauseMs, one WARN a second
// at most; a signal only ends the wait; any other failure drops every subscriber. A descriptor
// that cannot join the set (not open, of a kind epoll does not watch, no room) drops its
// subscribers alone.
//
// Referenced by its SelectReactor (the handle that users and subscribers hold) and, while it runs,
// by its own thread. So the handle may go on the reactor thread itself, even under the core's
// lock (a swept channel held its last reference): the core then only notes it (ownerReleased),
// finishes the cycle, tells the subscribers it dropped, and its thread ends on its own, taking the
// core with it. Released on another thread, the handle stops and joins the thread.
//
// A wake-up descriptor in the wait set ends the wait as soon as another thread gives the reactor
// work: a registration or removal, a change of interest (interestChanged), a stop. So an idle
// reactor sleeps until an event, its next dead-socket sweep (every check interval, however many
// cycles came between) or the earliest deadline a subscriber names (nextDeadline); its timers are
// descriptors of their own. The select time-out bounds a wait only when the wake-up descriptor
// could not be made. Callbacks run without the core's lock; see ISelectEventSubscriber for what
// each may do.
//
// Leader and followers: the loop runs on one thread at a time, the leader, out of a small pool of
// the core's own threads ("net.SelectReactor"). A callback may hand the leader work that may block
// (offerFromLoop, a servant's call that it read): once the cycle's callbacks are done, the leader lends
// the loop to that work and runs it itself, with no other thread woken. One idle follower, the
// watcher, keeps an eye on the loan: when the work has run for kHandOverAfterUs, or says that it
// is about to wait (handOverBeforeBlocking), the watcher takes the loop, and the thread that ran
// the work joins the followers once it returns. Quick work thus costs no hand-off at all, and no
// channel waits much longer than kHandOverAfterUs behind it. The watcher sleeps while nothing is
// lent; during a run of loans it looks once per kHandOverAfterUs instead of being woken each time,
// and a loan wakes it only when it had gone to sleep. At most kMaxThreads threads exist at once,
// one piece of work is taken per cycle, and a follower left idle for kFollowerIdleMs ends unless
// it is the only idle one. A thread that waits for an answer may lead the loop too, while the pool
// leaves it free (waitLeading). "The reactor thread" in every contract of this library is the
// leader of the moment, of the pool or not; a thread running lent work is not.
class SelectReactorCore : public Common::IRefCnt
{
public:
    using WaitFunction = SelectReactor::WaitFunction;

    // owner: the handle, told to subscribers as their reactor; it outlives every use the core makes
    // of it. All in milliseconds; see net::IReactor::createInstance. Not running, count 0.
    SelectReactorCore(SelectReactor* owner, int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout,
                      WaitFunction waitFunction = ::epoll_wait);
    ~SelectReactorCore() override;

    // See SelectReactor. stopProcessing may also come from work the core took (offerFromLoop): the
    // thread running that work is not joined then; it ends once the work has returned, and a later
    // start, stop or the core's end joins it.
    void startProcessing();
    void stopProcessing();
    void registerSubscriber(ISelectEventSubscriber* subscriber);
    void unregisterSubscriber(ISelectEventSubscriber* subscriber);
    size_t subscriberCount() const;
    // See SelectReactor::subscribersVisited. Any thread.
    uint64_t subscribersVisited() const { return m_visited.load(); }
    // See SelectReactor::interestChanged. Any thread, with or without any lock.
    void interestChanged(ISelectEventSubscriber* subscriber);
    // See net::IReactor::offerBlockingWork: takes the work when the calling thread leads a core's
    // loop (in a callback), no work was taken in this cycle, and a follower is idle or can be
    // started; false leaves the work with the caller. Any thread, without the core's lock.
    static bool offerFromLoop(std::function<void()>& work);
    // The calling thread runs a core's loop now (leads it). Any thread.
    static bool onLoopThread();
    // The calling thread leads this core's loop now. Any thread.
    bool isLoopThread() const;
    // The handle's last reference is gone. On the reactor thread (where the caller may hold the
    // core's lock) it takes no lock: the thread stops after the current cycle. On any other thread
    // it stops and joins the thread.
    void ownerReleased();

    // The calling thread runs work a core took (offerFromLoop) with that core's loop still lent to
    // it, and is about to wait for something: another thread takes the loop now. Nothing
    // otherwise. Any thread, without the core's lock.
    static void handOverBeforeBlocking();

    // The calling thread is about to wait until arrived() holds or deadline passes, for something
    // that a cycle of this loop brings (the answer to a call it sent). When the loop is free the
    // thread leads it meanwhile, so that what it waits for is read on this same thread and wakes
    // nobody; otherwise, and for what is left of the wait once it had to give the loop up, it calls
    // waitOtherwise, which must return once arrived() holds or deadline has passed. A thread of this
    // core's pool, and one that leads or borrows a loop, calls waitOtherwise at once. arrived is
    // called with the core's lock held: it may take no lock that is held while this core's are
    // asked for. Any thread, without the core's lock.
    //
    // Callers' spell: once a caller led the loop, or the pool's leader left it to callers (a caller
    // that found the pool leading and then waited alone asks it to), the loop stays free between
    // the callers' waits: the watcher looks once per kHandOverAfterUs and takes it only when no
    // caller took it during a whole look, or at once when a caller leaves it while another waits
    // its own way or when another thread queues a registration or removal. Work a callback offers
    // (offerFromLoop) is refused while a caller leads.
    void waitLeading(const std::function<bool()>& arrived, const Common::Time& deadline,
                     const std::function<void()>& waitOtherwise);

    // The most threads one core runs at once, its leader included.
    static constexpr size_t kMaxThreads = 8;
    // How long a follower waits for the loop before it ends (the last idle one stays).
    static constexpr int kFollowerIdleMs = 2000;
    // How long lent work may keep the loop before the watcher takes it, in microseconds.
    static constexpr int64_t kHandOverAfterUs = 1000;
    // The pause before a wait that failed for want of memory is tried again.
    static constexpr int kWaitRetryPauseMs = 10;
    // The most ready descriptors one wait returns; more wait for the next cycle.
    static constexpr int kMaxEventsPerWait = 256;
    // The most ready subscribers that take turns by client (turnsClient) one cycle calls back, and
    // how long their callbacks may hold a cycle before the rest wait for the next one, in
    // microseconds: a cycle of costly steps (TLS handshakes) ends soon, and a newcomer's step is
    // taken after the cycle under way, first of the next one (ReadyTurns).
    static constexpr int kTurnsPerCycle = 16;
    static constexpr int64_t kTurnsBudgetUs = 1000;

private:
    // Names a thread to the core: its handle (Common::PlatformThread::CurrentHandle), read without a
    // system call (a call that leads the loop asks it once). Unique among the process's live threads
    // and never 0; the next thread started may get an ended one's, so a thread's key leaves every
    // field of the core before the thread ends.
    using ThreadKey = unsigned long;

    struct CmdItem
    {
        bool add;
        Common::SmartPtr<ISelectEventSubscriber> subscriber;
        // Nobody waits for it (queued from another reactor's loop): an add refused is dropped.
        bool unwaited = false;
    };
    using SubscriberList = std::vector<Common::SmartPtr<ISelectEventSubscriber>>;
    // What the wait found for one subscriber: taken under the lock, called back without it.
    struct ReadyEntry
    {
        Common::SmartPtr<ISelectEventSubscriber> subscriber;
        socket_t socket;
        EventMask events;     // 0: nothing to call back
        bool inTurns = false; // called back in its client's turn (m_turns), if this cycle comes to it
    };
    // What a subscriber was last found to wait for: the descriptor it is filed under (-1: none)
    // and the events (0: none, its descriptor then watches nothing for it); the deadline it named
    // (0: none); and since when it reads again after a pause (for the sweep).
    struct Interest
    {
        socket_t socket;
        EventMask events;
        EventTimeStamp deadline;
        EventTimeStamp readingSince;
    };
    // One descriptor of the wait set: the subscribers filed under it and the events the set
    // watches for it now (0: it is not in the set).
    struct Watched
    {
        std::vector<ISelectEventSubscriber*> subscribers;
        uint32_t registered = 0;
    };

    // One thread of the pool; done is set when its body has left the core's lock for good. Owned by
    // m_threads until joined, also while its own thread runs work that stopped the core.
    struct LoopThread
    {
        Common::OwnedThread thread;
        std::atomic<bool> done{false};
    };

    // A pool thread's body: leads the loop while it has it, runs the work it took with the loop
    // lent, watches a loan or follows otherwise, and ends when the reactor stops or it stayed idle;
    // holds the lock except in the wait, in callbacks, in the work and while it waits.
    void run(LoopThread* self);
    // The leader's steps of one cycle. REQUIRES the lock; the calling thread leads.
    void lead() REQUIRES(m_lock);
    // Lends the loop to the work taken in the cycle and runs it, then takes the lock again and
    // leads on unless the loop was taken meanwhile. REQUIRES the lock and m_offered.
    void lendAndRun(ThreadKey id) REQUIRES(m_lock);
    // Makes the calling thread (id) the leader. REQUIRES the lock, a free loop or the watcher's
    // right to end a loan.
    void takeLoop(ThreadKey id) REQUIRES(m_lock);
    // The watcher's step: takes the loop from work that has had it for too long, else waits until
    // it may have, for one look while loans go on, or until a loan wakes it. In a callers' spell it
    // looks once per kHandOverAfterUs and takes a free loop that no caller took since its last look
    // (callerLeadsSeen) or that a caller handed on (m_takeNow). REQUIRES the lock.
    void watch(ThreadKey id, uint64_t& loansSeen, uint64_t& callerLeadsSeen) REQUIRES(m_lock);
    // The calling thread, not of the pool, leads the free loop until arrived() holds, deadline
    // passes, the core stops or runs out of subscribers; then it leaves the loop free, handed on at
    // once when others wait their own way. REQUIRES the lock and a free loop.
    void leadForCaller(const std::function<bool()>& arrived, const Common::Time& deadline) REQUIRES(m_lock);
    // The pool's leader leaves the loop to callers as it was asked, unless others wait their own way
    // and no caller waits for its turn to lead. REQUIRES the lock; the calling thread (id) leads.
    void stepAside(ThreadKey id) REQUIRES(m_lock);
    // Makes sure a thread of the pool looks at the loop in a callers' spell: wakes a watcher that
    // sleeps until a loan, or another idle thread, or starts one. REQUIRES the lock.
    void wakeWatcher() REQUIRES(m_lock);
    // A plain follower's wait; false when this thread is no longer needed. REQUIRES the lock.
    bool follow() REQUIRES(m_lock);
    // Ends the loan of the calling thread, if any: the watcher (or a follower) takes the free loop
    // at once. REQUIRES the lock.
    void endLoan() REQUIRES(m_lock);
    // A thread is idle or starting, to take the loop from work. REQUIRES the lock.
    bool hasSpareThread() const REQUIRES(m_lock) { return m_idleFollowers + m_startingThreads > 0; }
    // Nobody leads and nothing holds a loan. REQUIRES the lock.
    bool loopIsFree() const REQUIRES(m_lock) { return m_leaderId == 0 && m_lentTo == 0; }
    // Starts a pool thread; false when the pool is full or the system gives no thread. REQUIRES the
    // lock.
    bool startLoopThread() REQUIRES(m_lock);
    // Joins and forgets the threads whose body has ended. REQUIRES the lock.
    void reapLoopThreads() REQUIRES(m_lock);
    // The core's leftovers once its handle went on a pool thread. REQUIRES the lock.
    void settleAfterOwnerGone() REQUIRES(m_lock);
    bool offer(std::function<void()>& work);
    // One wait and its callbacks; the wait ends by until at the latest (0: no limit of its own).
    void runCycle(EventTimeStamp until = 0) REQUIRES(m_lock);
    // Runs the dead-socket sweep when it is due and schedules the next. REQUIRES the lock.
    void sweepWhenDue() REQUIRES(m_lock);
    // How long the next wait may sleep, in milliseconds (-1: until an event): until the earliest of
    // deadline (a subscriber's, 0: none) and the next sweep. REQUIRES the lock.
    int waitTimeout(EventTimeStamp deadline) const REQUIRES(m_lock);
    // The thread goes on while this holds. REQUIRES the lock.
    bool keepsRunning() const REQUIRES(m_lock);

    // The steps below REQUIRE the lock unless they say otherwise.
    bool onReactorThread() const REQUIRES(m_lock);
    uint64_t queueCommand(bool add, ISelectEventSubscriber* subscriber, bool unwaited = false) REQUIRES(m_lock);
    void processCommands() REQUIRES(m_lock);
    // Refused (its descriptor is closed): thrown, kept for a waiting caller (m_failed), or dropped.
    enum class Refusal
    {
        Throw,
        Keep,
        Drop
    };
    void addSubscriber(ISelectEventSubscriber* subscriber, Refusal refusal) REQUIRES(m_lock);
    void removeSubscriber(ISelectEventSubscriber* subscriber) REQUIRES(m_lock);
    void dropSubscriber(ISelectEventSubscriber* subscriber) REQUIRES(m_lock);
    bool hasFailedSubscriber(ISelectEventSubscriber* subscriber) REQUIRES(m_lock);
    // Asks a registered subscriber what it waits for and when it needs a cycle, and keeps the
    // answer; drops it when it throws. Nothing for one that is not registered.
    void askInterest(ISelectEventSubscriber* subscriber) REQUIRES(m_lock);
    // Asks again the subscribers that announced a change and those whose deadline has come.
    void refreshInterest() REQUIRES(m_lock);
    // Files subscriber under socket (-1: none) and brings the wait set's entries of the old and
    // the new descriptor up to date.
    void refile(ISelectEventSubscriber* subscriber, socket_t from, socket_t to) REQUIRES(m_lock);
    // Makes the wait set watch what the subscribers filed under socket want together; a
    // descriptor that cannot be watched drops them (unwatchable).
    void updateWaitSet(socket_t socket) REQUIRES(m_lock);
    // Drops the subscribers whose descriptor could not join the wait set.
    void dropUnwatchable() REQUIRES(m_lock);
    // Fills m_ready from what the wait found and asks again the subscribers whose descriptor
    // changed under the reactor.
    void collectReady(int readyCount) REQUIRES(m_lock);
    void clearDeadSockets(EventTimeStamp now) REQUIRES(m_lock);
    void handleSelectFailure(int error) REQUIRES(m_lock);
    // Tells dropped subscribers and releases removed ones with the lock released for the while.
    void settleOutsideLock() REQUIRES(m_lock);
    // Empties every list; the references are released by the caller, without the lock.
    void takeAllSubscribers(std::vector<SubscriberList>& lists, std::vector<CmdItem>& commands) REQUIRES(m_lock);
    // Tells each subscriber taken at a stop (onReactorStopped), then lets go of them. Without the
    // lock: a subscriber's destructor may call back.
    static void letGoAtStop(std::vector<SubscriberList>& lists, std::vector<CmdItem>& commands);
    // Without the lock.
    void terminateSubscriber(ISelectEventSubscriber* subscriber) EXCLUDES(m_lock);
    // Calls back the subscribers of m_ready: every one that takes no turns, then those that do in
    // turn, kTurnsPerCycle or kTurnsBudgetUs at most. The leader, without the lock.
    void dispatchEvents();
    // Calls back one ready subscriber and settles what it asks for next. The leader, without the
    // lock.
    void dispatchOne(const ReadyEntry& ready, EventTimeStamp stamp);

    std::atomic<SelectReactor*> m_owner;
    const int m_deadSocketTimeout;
    const int m_deadSocketCheckInterval;
    const int m_selectTimeout;
    const WaitFunction m_waitFunction;

    // Serializes startProcessing and stopProcessing; never taken by the reactor thread.
    Common::LockImpl m_controlLock;
    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_started;
    Common::ConditionVariable m_work;
    Common::ConditionVariable m_commandsDone;
    bool m_running GUARDED_BY(m_lock);
    // The handle went on a pool thread: the threads end after this cycle.
    std::atomic<bool> m_ownerGone;
    // The leader; 0 while nobody leads (the loop is lent or free).
    ThreadKey m_leaderId GUARDED_BY(m_lock);
    // The thread that runs work with the loop lent to it, and since when; 0 when nothing is lent.
    ThreadKey m_lentTo GUARDED_BY(m_lock);
    Common::Time m_lentAt GUARDED_BY(m_lock);
    // Loans made so far: the watcher tells a run of loans from a quiet spell by it.
    uint64_t m_loans GUARDED_BY(m_lock);
    // The follower that watches loans (waits on m_watch); 0 when none does.
    ThreadKey m_watcherId GUARDED_BY(m_lock);
    // The watcher waits for the next loan without a time-out: a loan must wake it.
    bool m_watcherAsleep GUARDED_BY(m_lock);
    Common::ConditionVariable m_watch;
    // Pool threads waiting for the loop, the watcher included, and threads started that have not
    // yet looked at the loop: both can take it from work.
    size_t m_idleFollowers GUARDED_BY(m_lock);
    size_t m_startingThreads GUARDED_BY(m_lock);
    Common::ConditionVariable m_followers;
    // A thread that is not of the pool leads (waitLeading); the callers' spell lasts; the turns
    // callers had so far, their leads and the pool leader's steps aside (the watcher tells a quiet
    // look by it); a caller left the loop while others waited their own way, for the watcher to
    // take it at once.
    bool m_callerLeading GUARDED_BY(m_lock);
    bool m_callersSpell GUARDED_BY(m_lock);
    uint64_t m_callerLeads GUARDED_BY(m_lock);
    bool m_takeNow GUARDED_BY(m_lock);
    // Callers in waitLeading that wait their own way; a caller found the pool leading; the pool's
    // leader was asked to leave the loop to callers.
    size_t m_plainWaiters GUARDED_BY(m_lock);
    bool m_callerMissed GUARDED_BY(m_lock);
    bool m_stepAside GUARDED_BY(m_lock);
    // Callers waiting for the pool's leader to leave the loop to them.
    size_t m_turnWaiters GUARDED_BY(m_lock);
    // Broadcast when a caller leaves the loop (a stop waits for it) and when the pool's leader was
    // asked to leave it to callers (callers wait for their turn).
    Common::ConditionVariable m_loopLeft;
    // The work a callback gave the leader in this cycle; empty when none.
    std::function<void()> m_offered GUARDED_BY(m_lock);
    // The registered subscribers and, at the same index, what each was last found to want; m_slotOf
    // finds a subscriber's index, m_deadlines the earliest deadline, m_watched the subscribers of
    // a descriptor and what the wait set watches for it.
    SubscriberList m_subscribers GUARDED_BY(m_lock);
    std::vector<Interest> m_interests GUARDED_BY(m_lock);
    std::unordered_map<ISelectEventSubscriber*, size_t> m_slotOf GUARDED_BY(m_lock);
    std::set<std::pair<EventTimeStamp, ISelectEventSubscriber*>> m_deadlines GUARDED_BY(m_lock);
    std::unordered_map<socket_t, Watched> m_watched GUARDED_BY(m_lock);
    // Subscribers whose descriptor could not join the wait set, with the system's error: dropped
    // by the leader before its next wait.
    std::vector<std::pair<Common::SmartPtr<ISelectEventSubscriber>, int>> m_unwatchable GUARDED_BY(m_lock);
    // Subscribers that announced a change of interest, asked again before the next wait; only
    // looked up, never called, until found registered. A leaf lock, taken by interestChanged under
    // any lock of its caller.
    Common::LockImpl m_announcedLock;
    std::unordered_set<ISelectEventSubscriber*> m_announced GUARDED_BY(m_announcedLock);
    SubscriberList m_failed GUARDED_BY(m_lock);
    std::vector<CmdItem> m_commands GUARDED_BY(m_lock);
    // Commands are numbered as they are queued; a caller waits until its number has been carried out.
    uint64_t m_commandsQueued GUARDED_BY(m_lock);
    uint64_t m_commandsCarriedOut GUARDED_BY(m_lock);
    // Dropped on the reactor's own decision: told through onDropped outside the lock.
    SubscriberList m_dropped GUARDED_BY(m_lock);
    // References that removals gave up: released outside the lock, where a destructor may call
    // back into the reactor.
    SubscriberList m_released GUARDED_BY(m_lock);
    // Commands were carried out since callers were last told: m_commandsDone is broadcast once the
    // lock is free, so that a woken caller does not block on it at once.
    bool m_commandsDonePending GUARDED_BY(m_lock);
    // When the next dead-socket sweep is due; 0 before the first, which comes with the first cycle.
    EventTimeStamp m_nextSweep GUARDED_BY(m_lock);
    WakeUpEvent m_wakeUp;
    // The kernel's wait set (an epoll descriptor, -1 when the system gave none): the wake-up
    // descriptor and the descriptors in m_watched that want something. Changed only under the
    // lock, by the leader or while no thread leads (a stop).
    SocketHandle m_waitSet;
    // What the last wait found. Touched only by the leader.
    std::vector<epoll_event> m_events;
    std::vector<ReadyEntry> m_ready;
    // The turns of the ready subscribers that take them, by index in m_ready. Touched only by the
    // leader; work left in them makes the next wait return at once.
    ReadyTurns m_turns;
    // Subscribers looked at by the cycles so far: asked what they want or found ready. The sweep
    // is not counted.
    std::atomic<uint64_t> m_visited;
    // The WARN lines about waits that failed for want of memory.
    net::LogThrottle m_pollFailureLog;
    // Last member: destroyed (joined) before everything their bodies use.
    std::vector<std::unique_ptr<LoopThread>> m_threads;
};

} // namespace socketio
