#include "ZERB/ResolveTaskPool.h"

#include "Common/Logging.h"
#include "Common/Time.h"

#include <stdexcept>
#include <utility>

namespace ZERB {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZERB.Core.ResolveTaskPool");
    return instance;
}

} // namespace

ResolveTaskPool::ResolveTaskPool(std::size_t maxThreads)
    : m_maxThreads(maxThreads), m_busy(0), m_stopped(&m_stopLock), m_stopping(false)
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

bool ResolveTaskPool::submit(std::function<void()> job)
{
    ++m_busy;
    if (!m_jobs.push(std::move(job)))
    {
        --m_busy;
        return false;
    }
    if (m_busy.load() <= m_threads.size() || m_threads.size() == m_maxThreads)
        return true;
    std::unique_ptr<Common::OwnedThread> thread(new Common::OwnedThread());
    try
    {
        thread->start("ZERB.ResolveTask", [this] { threadMain(); });
        m_threads.push_back(std::move(thread));
    }
    catch (const std::exception& e)
    {
        // The threads there are take the job in turn; with none it would wait for ever.
        LOG4CXX_WARN(logger(), "cannot start another resolve task thread: " << e.what());
        if (m_threads.empty())
        {
            m_jobs.takeAll();
            m_busy = 0;
            throw;
        }
    }
    return true;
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
        m_stopping = true;
    }
    m_stopped.Broadcast();
    m_jobs.stop();
    for (const auto& thread : m_threads)
        thread->join();
    m_threads.clear();
    // Dropped unbegun: whatever they hold goes here, on the stopping thread.
    m_jobs.takeAll();
    m_busy = 0;
}

void ResolveTaskPool::threadMain()
{
    std::function<void()> job;
    while (m_jobs.pop(job))
    {
        job();
        job = nullptr;
        --m_busy;
    }
}

} // namespace ZERB
