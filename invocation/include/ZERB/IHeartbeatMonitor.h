// The watcher's handle on one heartbeat monitor.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

namespace ZERB {

class IHeartbeatMonitorCallback;
class IObject;

// Counted. Any thread but the heartbeat thread's callbacks of this very monitor.
class IHeartbeatMonitor : public virtual Common::IRefCnt
{
public:
    // Ends the monitor: waits for a heartbeat in progress, then reports heartbeatCancelled on the
    // calling thread, unless the monitor had already ended (then nothing happens).
    virtual void cancel() = 0;
    // Milliseconds the next heartbeats may take.
    virtual void setInvokeTimeout(int ms) = 0;
    // The values the monitor was made with, each with a reference of the caller's own (read under
    // the monitor's lock); null once the monitor has ended.
    virtual Common::SmartPtr<IObject> getObject() const = 0;
    virtual Common::SmartPtr<IHeartbeatMonitorCallback> getCallback() const = 0;
    virtual void* getExtraArg() const = 0;
    ~IHeartbeatMonitor() override {}
};

} // namespace ZERB
