// The core's one thread that sends every heartbeat.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"
#include "ZERB/IConfig.h"
#include "ZERB/connection/HeartbeatMonitor.h"

#include <deque>

namespace ZERB {

// Counted, count 0 after construction; no thread until startMonitoring. Queued monitors hold the
// thread object and the queue holds them: the cycle ends when a monitor is deactivated or the queue
// emptied. The owner calls stopMonitoring before it drops its last reference.
//
// The lock guards the queue (ascending due time) and the flags; it is never held while a monitor's
// lock is taken by this thread, nor during a heartbeat.
class HeartbeatMonitorThread : public virtual Common::IRefCnt
{
public:
    explicit HeartbeatMonitorThread(IConfig* config);
    ~HeartbeatMonitorThread() override;

    // A new monitor (held by the queue, count 1 after return) first due one interval from now;
    // interval -1 means "HeartbeatPollDelay". Null arguments raise InvalidUseException. Any thread.
    HeartbeatMonitor* addMonitor(IObject* object, IRemoteObject* remote, IHeartbeatMonitorCallback* callback,
                                 void* extra, int interval);
    // Starts the thread unless it runs; returns once it runs. Queued monitors become due one
    // interval from now.
    void startMonitoring();
    // Stops and joins the thread after the heartbeat in progress; false also empties the queue
    // (no callback is called). Never on the heartbeat thread.
    void stopMonitoring(bool keepMonitors);
    // Takes the monitor out of the queue, if it is there.
    void remove(HeartbeatMonitor* monitor);
    // The number of queued monitors.
    std::size_t queued() const;

private:
    void threadMain();
    // REQUIRES: m_lock held.
    void insert(const Common::SmartPtr<HeartbeatMonitor>& monitor, bool aheadOfEqual) REQUIRES(m_lock);

    const Common::SmartPtr<IConfig> m_config;
    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_changed;
    bool m_running GUARDED_BY(m_lock);
    bool m_alive GUARDED_BY(m_lock);
    std::deque<Common::SmartPtr<HeartbeatMonitor>> m_queue GUARDED_BY(m_lock);
    // Last: joined before the members its body uses go. Not guarded by m_lock: started and joined
    // only by the owner's startMonitoring and stopMonitoring, one at a time, and stopMonitoring
    // joins it without the lock, which the thread's body takes.
    Common::OwnedThread m_thread;
};

} // namespace ZERB
