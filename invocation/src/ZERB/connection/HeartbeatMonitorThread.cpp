/*
 * Runs heartbeats for many monitors on a single thread, using a queue sorted by due time. The
 * thread sleeps until the front monitor is due, takes it out, runs its heartbeat without the lock
 * and puts it back if it is to go on. One condition variable serves both the thread and its
 * controllers: changes to the queue or to m_running wake the thread, and changes to m_alive wake
 * whoever starts or stops it. m_running is the wish, m_alive what the thread itself reports.
 */
#include "ZERB/connection/HeartbeatMonitorThread.h"

#include "Common/Logging.h"
#include "ZERB/InvalidUseException.h"

#include <log4cxx/logger.h>

#include <algorithm>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.HeartbeatMonitorThread")

bool hbm_less(const Common::SmartPtr<HeartbeatMonitor>& a, const Common::SmartPtr<HeartbeatMonitor>& b)
{
    return a->dueTime().ToMicroseconds() < b->dueTime().ToMicroseconds();
}

} // namespace

HeartbeatMonitorThread::HeartbeatMonitorThread(IConfig* config)
    : m_config(config), m_changed(&m_lock), m_running(false), m_alive(false)
{
}

HeartbeatMonitorThread::~HeartbeatMonitorThread() {}

HeartbeatMonitor* HeartbeatMonitorThread::addMonitor(IObject* object, IRemoteObject* remote,
                                                     IHeartbeatMonitorCallback* callback, void* extra, int interval)
{
    LOG4CXX_TRACE(logger(), "addMonitor");
    if (!object)
        throw InvalidUseException("HeartbeatMonitorThread::addMonitor: argument 'object' cannot be null", true);
    if (!remote)
        throw InvalidUseException("HeartbeatMonitorThread::addMonitor: argument 'remoteObject' cannot be null", true);
    if (!callback)
        throw InvalidUseException("HeartbeatMonitorThread::addMonitor: argument 'hmcb' cannot be null", true);
    // Only -1 is replaced by the configured delay; an interval of 0 stays 0 and is due at once.
    const int effective = interval == -1 ? m_config->getHeartbeatPollDelay() : interval;
    const Common::SmartPtr<HeartbeatMonitor> monitor(
        new HeartbeatMonitor(this, object, remote, callback, extra, effective, m_config->getHeartbeatInvokeTimeout()));
    monitor->reset(Common::Time::Now());
    Common::AutoLock guard(m_lock);
    insert(monitor, false);
    // The thread may be sleeping until a later due time than the new monitor's, so it has to look
    // at the front again.
    m_changed.Broadcast();
    return monitor.get();
}

void HeartbeatMonitorThread::insert(const Common::SmartPtr<HeartbeatMonitor>& monitor, bool aheadOfEqual)
{
    // With due times 10, 20, 20, 30 and a new 20, lower_bound inserts at index 1, before the equal
    // ones, and upper_bound at index 3, after them. Both need the queue sorted already.
    const auto at = aheadOfEqual ? std::lower_bound(m_queue.begin(), m_queue.end(), monitor, hbm_less)
                                 : std::upper_bound(m_queue.begin(), m_queue.end(), monitor, hbm_less);
    m_queue.insert(at, monitor);
}

void HeartbeatMonitorThread::startMonitoring()
{
    LOG4CXX_TRACE(logger(), "startMonitoring()");
    Common::AutoLock guard(m_lock);
    if (m_alive)
        return;
    // A thread told to stop but not yet joined is joined first (stopMonitoring joins outside the lock).
    if (m_thread.joinable())
    {
        Common::AutoUnlock unlocked(m_lock);
        m_thread.join();
    }
    // Set before the start because the thread's loop ends as soon as it reads false. The lock held
    // here keeps the new thread from the queue until the wait below releases it, by when the due
    // times are renewed and sorted.
    m_running = true;
    m_thread.start("Core.HeartbeatMonitor", [this] { threadMain(); });
    if (!m_queue.empty())
    {
        const Common::Time now = Common::Time::Now();
        for (const auto& monitor : m_queue)
            monitor->reset(now);
        // All monitors now count from the same moment, so the order becomes that of their
        // intervals: one of 5000 moves ahead of one of 30000.
        std::stable_sort(m_queue.begin(), m_queue.end(), hbm_less);
    }
    while (!m_alive)
        m_changed.Wait();
}

void HeartbeatMonitorThread::threadMain()
{
    Common::AutoLock guard(m_lock);
    m_alive = true;
    m_changed.Broadcast();
    LOG4CXX_TRACE(logger(), "enter ThreadMain");
    while (m_running)
    {
        if (m_queue.empty())
        {
            m_changed.Wait();
            continue;
        }
        m_changed.WaitForTimeout(m_queue.front()->dueTime());
        if (!m_running)
            break;
        if (m_queue.empty())
            continue;
        const Common::SmartPtr<HeartbeatMonitor> monitor(m_queue.front());
        // The wait also ends early on a broadcast, and the front may have changed meanwhile, so
        // the time is checked afresh. The comparison is strict: due at 1000 microseconds, a
        // monitor runs at 1001, not at 1000.
        if (!(monitor->dueTime().ToMicroseconds() < Common::Time::Now().ToMicroseconds()))
            continue;
        m_queue.pop_front();
        bool again;
        {
            // execute takes the monitor's lock, while cancel holds that lock when it calls remove,
            // which takes this one; keeping this lock here could deadlock the two.
            Common::AutoUnlock unlocked(m_lock);
            again = monitor->execute();
        }
        if (again && m_running)
        {
            // Counted from the end of the heartbeat, so a slow call delays the next one and no
            // backlog builds up.
            monitor->reset(Common::Time::Now());
            insert(monitor, true);
        }
    }
    LOG4CXX_TRACE(logger(), "leave ThreadMain");
    m_alive = false;
    m_changed.Broadcast();
}

void HeartbeatMonitorThread::stopMonitoring(bool keepMonitors)
{
    LOG4CXX_TRACE(logger(), "stopMonitoring(" << (keepMonitors ? "True" : "False") << ")");
    {
        Common::AutoLock guard(m_lock);
        if (m_alive)
        {
            m_running = false;
            m_changed.Broadcast();
            while (m_alive)
                m_changed.Wait();
        }
    }
    m_thread.join();
    if (!keepMonitors)
    {
        // Declared outside the locked block so that the monitors are released after the lock is.
        std::deque<Common::SmartPtr<HeartbeatMonitor>> dropped;
        {
            Common::AutoLock guard(m_lock);
            dropped.swap(m_queue);
        }
    }
}

void HeartbeatMonitorThread::remove(HeartbeatMonitor* monitor)
{
    LOG4CXX_TRACE(logger(), "remove");
    Common::AutoLock guard(m_lock);
    const auto found =
        std::find_if(m_queue.begin(), m_queue.end(),
                     [monitor](const Common::SmartPtr<HeartbeatMonitor>& queued) { return queued.get() == monitor; });
    if (found != m_queue.end())
    {
        // Not found means the monitor is out for its heartbeat or already gone, and nothing
        // changes.
        m_queue.erase(found);
        m_changed.Broadcast();
    }
}

std::size_t HeartbeatMonitorThread::queued() const
{
    Common::AutoLock guard(m_lock);
    return m_queue.size();
}

} // namespace ZERB
