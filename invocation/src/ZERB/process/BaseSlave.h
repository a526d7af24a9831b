// The slave side of a master's child process: one run of a program as the slave of its master.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "SlaveMaster/SlaveMasterSkel.h"
#include "ZERB/IHeartbeatMonitorCallback.h"

#include <string>

namespace ZERB {

class ICore;
class IHeartbeatMonitor;
class ISlaveProcess;

// Counted; made by ICore::run for one run. It is the servant of "Slave" that the slave registers
// with its master, and the callback of the heartbeat monitor it places on the master.
//
// run blocks its caller's thread for the slave's life; terminate arrives on a dispatcher thread,
// the heartbeat callbacks on the core's heartbeat thread. The lock guards the two flags and the
// exit code; the slave process's onMasterHeartbeatFail runs under it.
class BaseSlave : public SlaveMaster::SlaveSkeleton, public IHeartbeatMonitorCallback
{
public:
    // Takes references to both and reads "KVR_MASTER_URI", "KVR_MASTER_NAME" and "KVR_PROCID" (an
    // unset one reads as empty). REQUIRES: both not null.
    BaseSlave(ICore* core, ISlaveProcess* slaveProcess);
    ~BaseSlave() override;

    // The slave's whole life (see ICore::run): 0 after "terminate" and the unregistration, and when
    // the master's store publishes no object under the master name; -2 when a heartbeat on the
    // master failed; -3 when another step failed; -4 when the registration failed.
    int run();
    // "terminate" from the master: ends the wait of run.
    void terminate() override;
    // Blocks until terminate or a failed heartbeat; no time-out.
    void awaitTerminate();

    void heartbeatSuccess(IObject* object, void* extra) override;
    // The master is lost: ends the wait of run with -2; false ends the monitor.
    bool heartbeatFail(IObject* object, void* extra) override;

private:
    int currentExitCode();
    void setExitCode(int code);

    const std::string m_masterURI;
    const std::string m_masterName;
    const std::string m_slaveId;
    const Common::SmartPtr<ICore> m_core;
    const Common::SmartPtr<ISlaveProcess> m_slaveProcess;
    Common::SmartPtr<IHeartbeatMonitor> m_monitor; // run's thread only
    Common::LockImpl m_lock;
    Common::ConditionVariable m_changed;
    bool m_terminateRequested GUARDED_BY(m_lock) = false;
    bool m_masterLost GUARDED_BY(m_lock) = false;
    int m_exitCode GUARDED_BY(m_lock) = 0;
};

} // namespace ZERB
