// What a watcher is told about the heartbeats of a remote object it watches.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IObject;

// Counted; implemented by the watcher. heartbeatSuccess and heartbeatFail run on the core's
// heartbeat thread, heartbeatCancelled on the thread that cancels. None may throw, cancel or query
// the monitor that calls it, or shut the core down.
class IHeartbeatMonitorCallback : public virtual Common::IRefCnt
{
public:
    virtual void heartbeatSuccess(IObject* /*object*/, void* /*extra*/) {}
    // True keeps watching; false ends the monitor.
    virtual bool heartbeatFail(IObject* /*object*/, void* /*extra*/) { return false; }
    // The monitor was cancelled while idle.
    virtual void heartbeatCancelled(IObject* /*object*/, void* /*extra*/) {}
    ~IHeartbeatMonitorCallback() override {}
};

} // namespace ZERB
