// The master's handle on one slave program that registered with it.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IObjectRegister;

// Counted; made by IChildProcessFactory::createProcess. One thread at a time uses one handle.
// Releasing the handle does not stop the slave: close does.
class IChildProcess : public virtual Common::IRefCnt
{
public:
    // The object register of the slave's object store, reached over the connection on which the
    // slave registered: finds what the slave published. Owned by the handle (borrowed; valid while
    // the handle lives); every call gives the same register.
    virtual IObjectRegister* getObjectRegister() = 0;
    // Asks the slave to terminate and waits, up to the core's "SlaveUnregisterTimeout", until it
    // has unregistered. Throws TimeOutException "timeout while waiting for child process to
    // unregister" when it does not (its program may have ended without unregistering).
    virtual void close() = 0;
    ~IChildProcess() override {}
};

} // namespace ZERB
