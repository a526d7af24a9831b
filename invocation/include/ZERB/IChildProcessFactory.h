// Starting slave programs that register with this core as their master.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IChildProcess;
class IProcessStartInfo;

// Counted; one per core, from ICore::getChildProcessFactory. Any thread; several starts may wait
// at the same time. Not to be used after the core's shutdown.
//
// The first start publishes the master object under the factory's name ("SlaveDriver") and
// listens for slaves on a port of the loopback interface that the system chooses. A started
// program finds "KVR_MASTER_URI", "KVR_MASTER_NAME" and "KVR_PROCID" (its one-time slave id) in
// its environment, set after and over the description's variables, and calls ICore::run. It
// inherits descriptors 0, 1 and 2 only. Starting a program sets SIGCHLD to ignored for the whole
// process: started programs are reaped by the system, and nobody can wait for any child of this
// process any more.
class IChildProcessFactory : public virtual Common::IRefCnt
{
public:
    ~IChildProcessFactory() override {}
    // Starts the described program and blocks until it has registered, up to the core's
    // "SlaveRegisterTimeout"; returns its handle (count 0, the caller takes it over). Throws
    // InvalidUseException for a null description, InternalException "posix_spawn: ..." with the
    // system's text when the program cannot be started, and TimeOutException "timeout while waiting
    // for child process to register" when it does not register in time.
    virtual IChildProcess* createProcess(IProcessStartInfo* processStartInfo) = 0;
};

} // namespace ZERB
