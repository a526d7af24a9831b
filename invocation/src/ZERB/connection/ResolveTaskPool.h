// Where resolve tasks (IResolveTask) run: step by step on a few threads, waiting between steps on
// timers that hold no thread.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SharedPlaces.h"
#include "Common/Time.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ZERB {

// Runs jobs, each a sequence of short steps with waits between them. At most maxInProgress jobs are
// in progress at once (begun and not ended), at most maxInProgressPerKey of them of one key (the
// peer's address), so that one peer cannot hold every place in progress; the others wait for their
// turn, at most maxWaiting of them and at most maxWaitingPerKey of one key: a job past its key's
// waiting places is refused, so that what a burst of peers leaves here (each job holds its peer's
// channel) stays bounded and one peer cannot take every place. When every waiting place is taken, a
// job takes the newest waiting place of the key holding the most of them only when that key holds
// at least two more of them than the job's own, so that it still holds at least as many after the
// exchange (Common::SharedPlaces, which also says which of keys holding as many gives it); that job
// is dropped. Otherwise the job is refused and every waiting job keeps its place: keys that keep many
// jobs waiting cannot lock out a key that asks for one, and among keys of one job each the places go
// first come, first served. No key ever holds more places than its own bounds.
//
// A job whose key has room begins at once whenever there is room in progress, even while jobs of
// keys without room wait. Each place that comes free goes to a waiting job of a key with room that
// has the fewest jobs in progress, so that a key holding no place goes ahead of every key that holds
// some, however many jobs those have waiting; among keys that hold as many, waiting jobs begin key by
// key, one of each key in turn, each key's in order of submission: a key that submits many jobs
// delays another key's job by at most one of its own.
//
// Steps run on at most maxThreads threads named "ZERB.ResolveTask", a job's later steps before the
// first steps of jobs that begin, and first steps on at most half of the threads: a first step may
// take long (it starts a program, and waits for its start), and the later ones (probes that find it
// listening, its hand-off) must keep their time, since they end the jobs and free their places. A
// job that waits between two steps holds no thread: one idle thread keeps the time of every wait
// and hands each step to a thread when it is due. A thread is started only when a job begins with
// fewer threads than jobs in progress, and ends after kIdleMilliseconds without a job in progress,
// so a core whose resolver never leaves work for later keeps none, and a burst of work leaves none
// behind. When no thread can be started and none runs, no job could ever run a step: every job is
// dropped (none has run a step), and submit says which (NoThread).
//
// Threads: submit and cancel from one thread at a time (the handshake thread); start and stop by the
// owner while neither runs (the handshake thread is stopped). Steps of one job run one at a time, in
// turn, each on whichever pool thread is free: what a job keeps from one step to the next needs no
// lock of its own. A dropped job is destroyed on the thread that submits or cancels, with no lock of
// the pool held (it holds its peer's channel).
//
// A job may be cancelled (its peer's time is up, or its peer has gone): one that waits for its turn
// is dropped at once, and so is one that began after waiting for its turn and has not run its first
// step yet (nothing of it has run: what held it back is still what it waited for); one in progress
// is abandoned on a pool thread in place of its next step (at once when it waits between steps,
// after the step that runs now otherwise).
//
// Stopping: stop lets the steps in hand end, then abandons every job in progress (on the stopping
// thread, never during one of its steps), drops the jobs still waiting for their turn, and joins the
// threads; no wait of a job delays it. The destructor stops what still runs. Neither stop nor the
// destructor runs on a thread of the pool (a job must not hold the last reference to the pool's
// owner).
class ResolveTaskPool
{
public:
    static const int kIdleMilliseconds = 200;

    enum class Submitted
    {
        Queued,
        // Queued in the place of another key's newest waiting job, which is dropped (every waiting
        // place was taken, and that key held at least two more of them than this job's).
        QueuedInItsPlace,
        Stopped, // the pool is stopped: the job is dropped
        Full,    // maxInProgress are in progress and maxWaiting wait, no key holding two more of those
                 // than the job's: the job is dropped
        KeyFull, // its key's places in progress and its maxWaitingPerKey waiting ones are taken: the
                 // job is dropped
        NoThread // no thread could be started and none runs: the job is dropped, and so is every
                 // other job (none has run a step)
    };

    // What a job waited for before it began.
    enum class Waited
    {
        NotAtAll,       // it began as it came
        ForAPlace,      // every place in progress was taken
        ForItsKeysPlace // its key's places in progress were taken
    };

    enum class Cancelled
    {
        Abandoning,     // in progress: its abandon runs on a pool thread in place of its next step
        DroppedWaiting, // it waited for a place in progress (all were taken): dropped
        DroppedKeyFull, // it waited for a place of its key (all were taken): dropped; also one that
                        // waited so and began but has not run its first step yet
        Unknown         // it has ended, or was never taken
    };

    // One job. Its steps and abandon are never called at once.
    class Job
    {
    public:
        virtual ~Job() {}
        // Runs the job's next step, without waiting for anything but the step's own short work.
        // Returns the milliseconds after which the next step is due, or a negative number once the
        // job is done (it is then destroyed). Must not throw.
        virtual int step() = 0;
        // The pool stops while the job is in progress: undo what its steps started, at once. Called
        // instead of the next step, at most once, also for a job whose first step has not run yet.
        // Must not throw.
        virtual void abandon() = 0;
        // The job has begun after waiting for its turn, as waited says (never NotAtAll): what kept
        // it back until now, should it end without doing its work for lack of time. Called once,
        // just before its first step, on the thread that runs that step with no lock of the pool
        // held; not called for a job that began at once, nor for one abandoned before its first
        // step. Must not throw.
        virtual void beganAfterWaiting(Waited waited) { (void)waited; }
    };

    // Tells a submitted job, for cancel; unique within the pool's life.
    using JobId = std::uint64_t;

    // How a pool thread is started: as Common::OwnedThread::start, which startThread is. Tests stand
    // in a start that fails.
    using ThreadStart = void (*)(Common::OwnedThread& thread, const std::string& name, std::function<void()> body);
    static void startThread(Common::OwnedThread& thread, const std::string& name, std::function<void()> body);

    // maxWaitingPerKey 0: as maxWaiting; maxInProgressPerKey 0: as maxInProgress.
    ResolveTaskPool(std::size_t maxThreads, std::size_t maxInProgress, std::size_t maxWaiting,
                    std::size_t maxWaitingPerKey = 0, std::size_t maxInProgressPerKey = 0,
                    ThreadStart threadStart = startThread);
    ~ResolveTaskPool();
    ResolveTaskPool(const ResolveTaskPool&) = delete;
    ResolveTaskPool& operator=(const ResolveTaskPool&) = delete;

    // Opens the pool for jobs (again, after a stop).
    void start();
    // Takes job, whose turn is shared with the other jobs of key, unless the pool is stopped or
    // full; id (may be null) receives the job's id. dropped (may be null) receives the ids of the
    // other jobs dropped: the one whose place job took (QueuedInItsPlace), or every other one
    // (NoThread). Each job dropped, job included, is destroyed before submit returns.
    Submitted submit(std::unique_ptr<Job> job, const std::string& key = std::string(), JobId* id = nullptr,
                     std::vector<JobId>* dropped = nullptr);
    // Gives up the job id without waiting for anything: a waiting job is dropped (destroyed on the
    // calling thread, with no lock of the pool held), a job in progress is abandoned as said above
    // and then destroyed. From the thread that submits.
    Cancelled cancel(JobId id);
    void stop();

private:
    // A job not begun. Ordered by its turn, then by submission: a key's first waiting job takes
    // the turn of the job begun last (the next one when that job was the key's own) and each
    // further one the next turn, so that the jobs of a turn are one of each key. Turns decide
    // between keys that hold as many jobs in progress.
    using WaitingPlace = std::pair<std::uint64_t, std::uint64_t>; // turn, submission
    struct WaitingJob
    {
        std::unique_ptr<Job> job;
        std::string key;
        bool forItsKey; // its key's places were taken when it came
    };
    // Of a key with a job waiting or in progress; how many wait is m_waitingPlaces'.
    struct KeyJobs
    {
        std::uint64_t lastTurn = 0; // of its last waiting job
        std::size_t inProgress = 0;
    };
    struct InProgress
    {
        std::unique_ptr<Job> job;
        std::string key;
        JobId id;
        bool cancelled; // its abandon is due in place of its next step
        // What it waited for before it began; while its first step has not been taken, a cancel
        // drops it as a job that waits for that.
        Waited waited;
        bool stepped; // a thread has taken its first step
    };

    struct Worker
    {
        Common::OwnedThread thread;
        std::atomic<bool> ended{false}; // its body has returned: joining it does not wait
    };

    void threadMain(Worker& self);
    // Moves the jobs whose wait has ended to the ready ones.
    void takeDue(const Common::Time& now) REQUIRES(m_lock);
    // Makes job one in progress, its first step ready; waited as InProgress says.
    void begin(std::unique_ptr<Job> job, const std::string& key, JobId id, Waited waited) REQUIRES(m_lock);
    // Takes a job that has ended out of those in progress.
    std::unique_ptr<Job> end(Job* job) REQUIRES(m_lock);
    // Lets the waiting jobs begin, as the class says, while there is room for them and their keys.
    void admitWaiting() REQUIRES(m_lock);
    // Whether a job of key must wait for its key: the key's places in progress are taken.
    bool waitsForItsKey(const std::string& key) const REQUIRES(m_lock);
    // Makes job, of key, wait for its turn.
    void wait(std::unique_ptr<Job> job, const std::string& key, JobId id, std::uint64_t turn, bool forItsKey)
        REQUIRES(m_lock);
    // Every waiting place is taken: the waiting place to give a job of key, that of the newest job of the key that
    // gives one up (m_waitingPlaces), else m_waiting's end.
    std::map<WaitingPlace, WaitingJob>::iterator placeToTake(const std::string& key) REQUIRES(m_lock);
    // A waiting job of key no longer waits and does not begin: forgets the key once it holds nothing.
    void leaveWaiting(const std::string& key) REQUIRES(m_lock);
    // Wakes a thread that will run a ready step or keep the time of the waits.
    void wakeOne() REQUIRES(m_lock);
    // Whether the jobs in progress need a thread more.
    bool needsThread() const REQUIRES(m_lock);
    // No thread could be started for the job id, and none runs: takes every job out of the pool.
    // dropped receives the ids of the others.
    std::vector<std::unique_ptr<Job>> dropEverything(JobId id, std::vector<JobId>* dropped) REQUIRES(m_lock);
    // How many of the ready steps a thread may take now.
    std::size_t takeable() const REQUIRES(m_lock);
    // The next step to run (first: it is its job's first), or null when none may run now.
    Job* takeReady(bool& first) REQUIRES(m_lock);
    // Joins and forgets the threads that have ended.
    void reapEnded();

    const std::size_t m_maxThreads;
    const std::size_t m_maxInProgress;
    const std::size_t m_maxWaiting;
    const std::size_t m_maxWaitingPerKey;
    const std::size_t m_maxInProgressPerKey;
    const std::size_t m_maxFirstSteps; // half the threads, at least one
    const ThreadStart m_threadStart;
    Common::LockImpl m_lock;
    Common::ConditionVariable m_timeKept; // the thread that keeps the time waits here
    Common::ConditionVariable m_work;     // the other idle threads wait here
    bool m_stopping GUARDED_BY(m_lock);
    std::map<WaitingPlace, WaitingJob> m_waiting GUARDED_BY(m_lock);    // not begun, in turn
    std::unordered_map<std::string, KeyJobs> m_keys GUARDED_BY(m_lock); // of the waiting and in progress
    Common::SharedPlaces m_waitingPlaces GUARDED_BY(m_lock);            // how many of m_waiting each key holds
    std::uint64_t m_turn GUARDED_BY(m_lock);                            // the latest of a job begun
    std::string m_lastKey GUARDED_BY(m_lock);                           // of the job begun last
    std::uint64_t m_submitted GUARDED_BY(m_lock);                       // also the id of the job submitted next
    std::unordered_map<Job*, InProgress> m_inProgress GUARDED_BY(m_lock);
    std::deque<Job*> m_ready GUARDED_BY(m_lock);                   // later steps due now, in order
    std::deque<Job*> m_readyFirst GUARDED_BY(m_lock);              // first steps, in order of beginning
    std::multimap<Common::Time, Job*> m_timers GUARDED_BY(m_lock); // steps due later
    std::size_t m_live GUARDED_BY(m_lock);                         // threads that have not decided to end
    std::size_t m_idle GUARDED_BY(m_lock);                         // threads waiting on m_work
    bool m_timeKeeper GUARDED_BY(m_lock);                          // a thread waits on m_timeKept
    std::size_t m_firstStepsRunning GUARDED_BY(m_lock);
    // Last: joined before the members above go. Touched by submit, start and stop only.
    std::vector<std::unique_ptr<Worker>> m_workers;
};

} // namespace ZERB
