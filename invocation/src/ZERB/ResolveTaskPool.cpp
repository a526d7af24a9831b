/*
 * Runs submitted jobs on threads that are started on demand and end when idle. submit counts a job
 * in m_busy, queues it and adds a thread when the live ones do not suffice; threadMain takes jobs
 * until the queue ends or a wait times out. m_live changes under m_workersLock, but submit and
 * stop use m_workers without a lock, so they must not overlap.
 */
#include "ZERB/ResolveTaskPool.h"

#include "Common/Logging.h"
#include "Common/Time.h"

#include <stdexcept>
#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ResolveTaskPool")

ResolveTaskPool::ResolveTaskPool(std::size_t maxThreads, std::size_t maxWaiting)
    : m_maxThreads(maxThreads), m_maxJobs(maxThreads + maxWaiting), m_busy(0), m_stopped(&m_stopLock), m_stopping(false), m_live(0)
{
}

ResolveTaskPool::~ResolveTaskPool()
{
    stop();
}

void ResolveTaskPool::start()
{
    Common::AutoLock guard(m_stopLock);
    m_stopping = false;
    m_jobs.reopen();
}

ResolveTaskPool::Submitted ResolveTaskPool::submit(std::function<void()> job)
{
    // Only submit adds to m_busy, from one thread at a time: the count cannot grow past the bound
    // between this test and the increment.
    if (m_busy.load() >= m_maxJobs)
        return Submitted::Full;
    // Counted before the push, since a worker may finish the job and decrement before push
    // returns.
    ++m_busy;
    if (!m_jobs.push(std::move(job)))
    {
        --m_busy;
        return Submitted::Stopped;
    }
    reapEnded();
    {
        Common::AutoLock guard(m_workersLock);
        // With a maximum of 2 and one busy thread, a second job makes m_busy 2 against m_live 1
        // and starts a thread; a third stays queued.
        if (m_busy.load() <= m_live || m_live == m_maxThreads)
            return Submitted::Queued;
        ++m_live;
    }
    std::unique_ptr<Worker> worker(new Worker());
    Worker& self = *worker;
    try
    {
        worker->thread.start("ZERB.ResolveTask", [this, &self] { threadMain(self); });
        m_workers.push_back(std::move(worker));
    }
    catch (const std::exception& e)
    {
        // The threads there are take the job in turn; with none it would wait for ever.
        LOG4CXX_WARN(logger(), "cannot start another resolve task thread: " << e.what());
        Common::AutoLock guard(m_workersLock);
        if (--m_live == 0)
        {
            m_jobs.takeAll();
            m_busy = 0;
            throw;
        }
    }
    return Submitted::Queued;
}

void ResolveTaskPool::reapEnded()
{
    for (auto worker = m_workers.begin(); worker != m_workers.end();)
    {
        if ((*worker)->ended.load())
        {
            (*worker)->thread.join();
            worker = m_workers.erase(worker);
        }
        else
            ++worker;
    }
}

bool ResolveTaskPool::pause(int milliseconds)
{
    const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(milliseconds) * 1000;
    Common::AutoLock guard(m_stopLock);
    while (!m_stopping)
    {
        if (m_stopped.WaitForTimeout(deadline))
            return !m_stopping;
    }
    return false;
}

void ResolveTaskPool::stop()
{
    {
        Common::AutoLock guard(m_stopLock);
        // Set under the lock so that a pause between its test and its wait cannot miss the
        // broadcast.
        m_stopping = true;
    }
    m_stopped.Broadcast();
    m_jobs.stop();
    for (const auto& worker : m_workers)
        worker->thread.join();
    m_workers.clear();
    // Dropped unbegun: whatever they hold goes here, on the stopping thread.
    m_jobs.takeAll();
    m_busy = 0;
    Common::AutoLock guard(m_workersLock);
    m_live = 0;
}

void ResolveTaskPool::threadMain(Worker& self)
{
    std::function<void()> job;
    for (;;)
    {
        const auto popped =
            m_jobs.pop(job, Common::Time::Now() + static_cast<int64_t>(kIdleMilliseconds) * 1000);
        if (popped == Common::BlockingQueue<std::function<void()>>::PopResult::Ended)
            break;
        if (popped == Common::BlockingQueue<std::function<void()>>::PopResult::TimedOut && leaveIdle(job))
            break;
        job();
        // Frees what the job captured before the count drops and the thread waits again.
        job = nullptr;
        --m_busy;
    }
    self.ended = true;
}

bool ResolveTaskPool::leaveIdle(std::function<void()>& job)
{
    Common::AutoLock guard(m_workersLock);
    // A last look under the lock submit takes to compare the counts: a job pushed since the
    // timeout is taken here, or submit sees the lowered m_live and starts a thread.
    if (m_jobs.pop(job, Common::Time::Now()) == Common::BlockingQueue<std::function<void()>>::PopResult::Item)
        return false;
    --m_live;
    return true;
}

} // namespace ZERB
