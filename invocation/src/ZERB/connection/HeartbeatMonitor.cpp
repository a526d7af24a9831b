/*
 * Sends one heartbeat at a time to a remote object and tells a callback whether it was answered.
 * execute copies what it needs under the lock, marks the monitor running, makes the call and the
 * report with the lock released, then returns to idle or deactivates for good. cancel and
 * isAbandoned wait on the shared condition variable until the state is no longer running, so
 * neither acts in the middle of a report.
 */
#include "ZERB/connection/HeartbeatMonitor.h"

#include "Common/Logging.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/HeartbeatMonitorThread.h"
#include "internals/ObjectStoreIds.h"
#include "internals/ObjectStoreStub.h"

#include <log4cxx/logger.h>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.HeartbeatMonitor")

HeartbeatMonitor::HeartbeatMonitor(HeartbeatMonitorThread* thread, IObject* object, IRemoteObject* remote,
                                   IHeartbeatMonitorCallback* callback, void* extra, int interval, int invokeTimeout)
    : m_changed(&m_lock),
      m_thread(thread),
      m_object(object),
      m_remote(remote),
      m_callback(callback),
      m_extra(extra),
      m_interval(interval),
      m_invokeTimeout(invokeTimeout),
      m_due(),
      m_state(idle)
{
}

HeartbeatMonitor::~HeartbeatMonitor() {}

void HeartbeatMonitor::reset(const Common::Time& now)
{
    // The interval counts from now, not from the previous due time: with an interval of 5000, a
    // reset at second 12 gives second 17, however late the last heartbeat ran.
    m_due = now + Common::TimeDelta::FromMilliseconds(m_interval);
}

bool HeartbeatMonitor::execute()
{
    // These copies outlive the guard taken after the call, so when deactivate clears the members
    // no last reference to the object, the remote or the callback is dropped under the lock.
    Common::SmartPtr<IHeartbeatMonitorCallback> callback;
    Common::SmartPtr<IObject> object;
    Common::SmartPtr<IRemoteObject> remote;
    void* extra;
    int timeout;
    {
        Common::AutoLock guard(m_lock);
        // A cancel may have come after the thread took this monitor off its queue but before this
        // lock; the false keeps the monitor from being queued again.
        if (m_state == deactivated)
            return false;
        m_state = running;
        callback = m_callback;
        object = m_object;
        remote = m_remote;
        extra = m_extra;
        timeout = m_invokeTimeout;
    }

    bool answered = false;
    try
    {
        // Every interface answers method 0 with an empty result; the object store's records serve all.
        internals::Async_ObjectStore_heartbeat_CompletionHandler handler;
        const Common::SmartPtr<IRemoteRequest> request(
            remote->createRequest(internals::ObjectStoreIds::Method::Info::heartbeat, &handler, timeout));
        IPacketInserter& arguments = request->getPacketInserter();
        arguments.enterScope(internals::ObjectStoreIds::Method::heartbeat::InArg::Names);
        arguments.leaveScope();
        request->execute();
        answered = true;
    }
    catch (const TimeOutException& e)
    {
        LOG4CXX_WARN(logger(), "Caught time out exception in execute: " << e.what());
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger(), "Caught an exception in execute");
    }

    Common::AutoLock guard(m_lock);
    if (m_state != running)
        return false;
    if (answered)
    {
        {
            // The state stays running while the lock is released, which holds back cancel until
            // the report has returned. The callback must therefore not call cancel or isAbandoned
            // on this monitor.
            Common::AutoUnlock unlocked(m_lock);
            try
            {
                callback->heartbeatSuccess(object.get(), extra);
            }
            catch (...)
            {
                LOG4CXX_ERROR(logger(), "heartbeatSuccess raised an exception");
            }
        }
        if (m_state == running)
        {
            m_state = idle;
            m_changed.Broadcast();
        }
    }
    else
    {
        bool keep = false;
        {
            Common::AutoUnlock unlocked(m_lock);
            try
            {
                keep = callback->heartbeatFail(object.get(), extra);
            }
            catch (...)
            {
                // A watcher that cannot decide stops watching.
                LOG4CXX_ERROR(logger(), "heartbeatFail raised an exception");
            }
        }
        if (m_state == running)
        {
            if (keep)
            {
                m_state = idle;
                m_changed.Broadcast();
            }
            else
            {
                // No remove is needed, as the monitor left the queue before execute was called. A
                // later cancel finds it deactivated and returns without calling
                // heartbeatCancelled.
                deactivate();
            }
        }
    }
    return m_state != deactivated;
}

bool HeartbeatMonitor::isAbandoned()
{
    Common::AutoLock guard(m_lock);
    while (m_state == running)
        m_changed.Wait();
    return m_state == deactivated;
}

void HeartbeatMonitor::cancel()
{
    Common::SmartPtr<IObject> object;
    Common::SmartPtr<IHeartbeatMonitorCallback> callback;
    void* extra;
    {
        Common::AutoLock guard(m_lock);
        while (m_state == running)
            m_changed.Wait();
        if (m_state == deactivated)
            return;
        // The queue's reference goes here, so the caller must hold its own to keep this monitor
        // alive through the rest of cancel.
        m_thread->remove(this);
        object = m_object;
        callback = m_callback;
        extra = m_extra;
        deactivate();
    }
    callback->heartbeatCancelled(object.get(), extra);
}

void HeartbeatMonitor::setInvokeTimeout(int ms)
{
    Common::AutoLock guard(m_lock);
    // Applies from the next heartbeat; one in progress has already copied the old value.
    m_invokeTimeout = ms;
}

Common::SmartPtr<IObject> HeartbeatMonitor::getObject() const
{
    Common::AutoLock guard(m_lock);
    // Null once the monitor is deactivated.
    return m_object;
}

Common::SmartPtr<IHeartbeatMonitorCallback> HeartbeatMonitor::getCallback() const
{
    Common::AutoLock guard(m_lock);
    return m_callback;
}

void* HeartbeatMonitor::getExtraArg() const
{
    Common::AutoLock guard(m_lock);
    return m_extra;
}

void HeartbeatMonitor::deactivate()
{
    m_state = deactivated;
    m_thread = nullptr;
    m_remote = nullptr;
    m_object = nullptr;
    m_callback = nullptr;
    m_extra = nullptr;
    // Wakes the waiters in cancel and isAbandoned, which then see the final state.
    m_changed.Broadcast();
}

} // namespace ZERB
