// What a program running as a slave (ICore::run) is told about its life.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class ICore;

// Counted; implemented by the program. The core borrows it for the length of ICore::run.
class ISlaveProcess : public virtual Common::IRefCnt
{
public:
    // The master was found: activate and publish the objects the master will look up. Runs on the
    // thread of ICore::run, before the slave registers. An exception ends run with -3.
    virtual void onActivateServices(ICore* core) = 0;
    // Withdraw what onActivateServices published. Runs on the thread of ICore::run after the slave
    // has unregistered, after its registration failed, or after the master was lost.
    virtual void onDeactivateServices(ICore* core) = 0;
    // The master answered a heartbeat. Runs on the core's heartbeat thread; must not throw.
    virtual void onMasterHeartbeat() = 0;
    // A heartbeat on the master failed: the master is taken as lost and run returns -2 without
    // unregistering. Called once, on the core's heartbeat thread, with the slave's lock held, so it
    // must return promptly, must not throw and must not call back into the core.
    virtual void onMasterHeartbeatFail() = 0;
    ~ISlaveProcess() override {}
};

} // namespace ZERB
