// The threads on which resolve tasks (IResolveTask) run, several at once.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace ZERB {

// Runs the jobs submitted to it, in order of submission, on at most maxThreads threads named
// "ZERB.ResolveTask"; a thread is started only when a job finds every running one busy, and ends
// after kIdleMilliseconds without a job, so a core whose resolver never leaves work for later
// keeps none, and a burst of work leaves none behind. At most maxWaiting jobs wait beside the
// maxThreads in hand: a job past that is refused, so that what a burst of peers leaves here (each
// job holds its peer's channel) stays bounded.
//
// Threads: submit from one thread at a time (the handshake thread); start and stop by the owner
// while no submit runs (the handshake thread is stopped); pause from the jobs. A job must not let
// an exception escape (it catches at its border).
//
// Stopping: stop makes every pause return false at once, drops the jobs not begun, and joins the
// threads; a job in hand finishes first, so a job returns soon once a pause has said false.
// The destructor stops what still runs. Neither stop nor the destructor runs on a thread of the
// pool (a job must not hold the last reference to the pool's owner).
class ResolveTaskPool
{
public:
    static const int kIdleMilliseconds = 200;

    enum class Submitted
    {
        Queued,
        Stopped, // the pool is stopped: the job is dropped
        Full     // maxThreads + maxWaiting jobs are queued or in hand: the job is dropped
    };

    ResolveTaskPool(std::size_t maxThreads, std::size_t maxWaiting);
    ~ResolveTaskPool();
    ResolveTaskPool(const ResolveTaskPool&) = delete;
    ResolveTaskPool& operator=(const ResolveTaskPool&) = delete;

    // Opens the pool for jobs (again, after a stop).
    void start();
    // Queues job unless the pool is stopped or full. Throws std::runtime_error when no thread can be
    // started and none runs (the job is dropped).
    Submitted submit(std::function<void()> job);
    // Waits milliseconds; false, at once, when the pool stops before or meanwhile.
    bool pause(int milliseconds);
    void stop();

private:
    struct Worker
    {
        Common::OwnedThread thread;
        std::atomic<bool> ended{false}; // its body has returned: joining it does not wait
    };

    void threadMain(Worker& self);
    // Whether a thread without a job for a while leaves: not when a job came meanwhile (left in
    // job). Takes m_workersLock, under which submit decides whether to start a thread.
    bool leaveIdle(std::function<void()>& job) EXCLUDES(m_workersLock);
    // Joins and forgets the threads that have ended.
    void reapEnded();

    const std::size_t m_maxThreads;
    const std::size_t m_maxJobs; // queued or in hand
    Common::BlockingQueue<std::function<void()>> m_jobs;
    std::atomic<std::size_t> m_busy; // jobs queued or in hand
    Common::LockImpl m_stopLock;
    Common::ConditionVariable m_stopped; // wakes the pauses
    bool m_stopping GUARDED_BY(m_stopLock);
    Common::LockImpl m_workersLock;
    std::size_t m_live GUARDED_BY(m_workersLock); // threads that have not decided to end
    // Last: joined before the members above go. Touched by submit, start and stop only.
    std::vector<std::unique_ptr<Worker>> m_workers;
};

} // namespace ZERB
