// The core's starter of slave programs, and the master side of their protocol.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IChildProcessFactory.h"

#include <string>

namespace ZERB {

class ChildProcess;
class ICore;
class IConnectionService;
class MasterImpl;

// Counted; one per core, made while the core starts, with the name under which it publishes its
// master servant. createProcess and close (through ChildProcess) run on callers' threads and may
// overlap: each holds the master lock only from its program start or "terminate" to the end of
// its wait, and the wait releases it while it sleeps.
//
// The factory lock guards the core reference, the master servant and the listen service; it is
// never held together with the master lock, and is taken before the core's and the store's locks.
class ChildProcessFactory : public IChildProcessFactory
{
public:
    // Keeps a reference to core and a copy of name; starts nothing. REQUIRES: core not null.
    ChildProcessFactory(ICore* core, char const* name);
    ~ChildProcessFactory() override;

    // After terminate it raises InvalidUseException.
    IChildProcess* createProcess(IProcessStartInfo* processStartInfo) override;

    // The work of ChildProcess::close: sends "terminate" to the child's slave and waits for its
    // unregistration. After terminate it raises InvalidUseException.
    void onChildProcessClose(ChildProcess* child);
    // Closes the master's listen service, withdraws and deactivates the master servant and drops
    // the core. Called twice by the core's shutdown; the second call finds nothing to do. Never
    // throws: a step that fails is logged and the others still run.
    void terminate();

    // Starts the program with the three slave variables set over the description's. Throws as
    // ProcessStarter::start does.
    static void startNewProcess(IProcessStartInfo* info, char const* masterURI, char const* masterName,
                                char const* slaveId);

private:
    struct Master
    {
        Common::SmartPtr<ICore> core;
        Common::SmartPtr<MasterImpl> servant;
        std::string uri;
    };

    // Creates, activates, publishes and listens for the master servant on first use; returns the
    // pieces a start needs, copied under the factory lock.
    Master startupMaster();
    // The core and servant, or InvalidUseException once terminated.
    Master running(const char* operation);

    Common::LockImpl m_lock;
    Common::SmartPtr<ICore> m_core GUARDED_BY(m_lock);
    const std::string m_name;
    Common::SmartPtr<MasterImpl> m_master GUARDED_BY(m_lock);
    Common::SmartPtr<IConnectionService> m_listenService GUARDED_BY(m_lock);
};

} // namespace ZERB
