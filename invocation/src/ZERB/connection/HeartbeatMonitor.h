// One watched remote object: its heartbeat schedule and what it reports.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/IHeartbeatMonitor.h"
#include "ZERB/IHeartbeatMonitorCallback.h"
#include "ZERB/IObject.h"
#include "ZERB/IRemoteObject.h"

namespace ZERB {

class HeartbeatMonitorThread;

// Counted, count 0 after construction; made by HeartbeatMonitorThread::addMonitor. States: idle,
// running (a heartbeat or its report is in progress), deactivated (final; every reference dropped).
// Lock order: the monitor's lock before the thread object's. No callback and no remote call runs
// under the lock.
class HeartbeatMonitor : public IHeartbeatMonitor
{
public:
    enum State
    {
        idle = 0,
        running = 1,
        deactivated = 2
    };

    HeartbeatMonitor(HeartbeatMonitorThread* thread, IObject* object, IRemoteObject* remote,
                     IHeartbeatMonitorCallback* callback, void* extra, int interval, int invokeTimeout);
    ~HeartbeatMonitor() override;

    void cancel() override;
    void setInvokeTimeout(int ms) override;
    Common::SmartPtr<IObject> getObject() const override;
    Common::SmartPtr<IHeartbeatMonitorCallback> getCallback() const override;
    void* getExtraArg() const override;

    // Heartbeat thread: sends one heartbeat and reports it; true when the monitor is to be queued
    // again. Never throws because of the heartbeat.
    bool execute();
    // True once deactivated; waits for a heartbeat in progress first.
    bool isAbandoned();
    // Due time := now + interval. Heartbeat thread's lock held (or the monitor not yet queued).
    void reset(const Common::Time& now);
    Common::Time dueTime() const { return m_due; }
    int interval() const { return m_interval; }

private:
    // REQUIRES: m_lock held.
    void deactivate() REQUIRES(m_lock);

    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_changed;
    Common::SmartPtr<HeartbeatMonitorThread> m_thread GUARDED_BY(m_lock);
    Common::SmartPtr<IObject> m_object GUARDED_BY(m_lock);
    Common::SmartPtr<IRemoteObject> m_remote GUARDED_BY(m_lock);
    Common::SmartPtr<IHeartbeatMonitorCallback> m_callback GUARDED_BY(m_lock);
    void* m_extra GUARDED_BY(m_lock);
    const int m_interval;
    int m_invokeTimeout GUARDED_BY(m_lock);
    // Not guarded by m_lock: reset and dueTime run under the lock of the HeartbeatMonitorThread
    // whose queue is ordered by it (or before the monitor is queued there).
    Common::Time m_due;
    State m_state GUARDED_BY(m_lock);
};

} // namespace ZERB
