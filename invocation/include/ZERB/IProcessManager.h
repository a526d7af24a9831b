// Starting programs that connect back to this core and take over a waiting client request.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

namespace ZERB {

class IProcessStartInfo;
class ISpawnedProcess;

// Counted; one per core, from ICore::getProcessManager. Any thread; spawns of one manager run one
// at a time.
//
// A started program finds "_ZERB_REGISTER_SERVER" (the URI of the manager's callback listen
// service on the loopback interface) and "_ZERB_REGISTER_COOKIE" (a fresh one-time cookie) in its
// environment, set after and over the description's variables, and calls
// ICore::registerAtGateway once its objects are published. It inherits descriptors 0, 1 and 2
// only. Starting a program sets SIGCHLD to ignored for the whole process: started programs are
// reaped by the system, and nobody can wait for any child of this process any more.
class IProcessManager : public virtual Common::IRefCnt
{
public:
    // Starts the described program for one callback cookie and returns the process (its own
    // reference for the caller). Hand it to IResolveResult::acceptSpawned to park the request until
    // the program connects back. Throws InvalidUseException for a null description,
    // InternalException "posix_spawn: ..." with the system's text when the program cannot be
    // started, and the core's exception when the callback service cannot listen.
    virtual Common::SmartPtr<ISpawnedProcess> spawnProcess(IProcessStartInfo* processStartInfo) = 0;
    // Closes the callback service and forgets every spawned process; the programs keep running.
    // Called by the core's shutdown.
    virtual void shutdown() = 0;
    ~IProcessManager() override {}
};

} // namespace ZERB
