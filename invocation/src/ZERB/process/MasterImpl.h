// The master's servant of "Master": the table of the slaves that registered with this process.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "SlaveMaster/SlaveMasterSkel.h"

#include <map>
#include <string>

namespace ZERB {

// Counted; made by the ChildProcessFactory. registerSlave and unregisterSlave run on dispatcher
// threads when slaves call; the waits run on the threads of createProcess and close.
//
// The master lock guards both tables. Callers of getSlave and the two waits hold it (through
// getLock); the waits release it while they sleep, and registerSlave and unregisterSlave take it
// for their whole work and wake every waiter before they release it.
class MasterImpl : public SlaveMaster::MasterSkeleton
{
public:
    MasterImpl();
    ~MasterImpl() override;

    // Enters slave under slaveId and wakes the waiters. Throws InternalException "wait for slave
    // registration was abandoned" when the wait for this id has timed out (and forgets the time-out,
    // so a later registration is taken), and "registerSlave: duplicate id '<id>' found" when the id
    // is registered already (the first entry stays); also for a null slave or id.
    void registerSlave(SlaveMaster::ISlave* slave, wchar_t const* slaveId) override;
    // Removes the entry (a missing one only logs a WARN) and wakes the waiters.
    void unregisterSlave(wchar_t const* slaveId) override;

    Common::LockImpl& getLock() RETURN_CAPABILITY(m_lock) { return m_lock; }
    // The registered slave for slaveId, or null; borrowed. REQUIRES: the master lock held.
    SlaveMaster::ISlave* getSlave(std::wstring const& slaveId) const REQUIRES(m_lock);
    // Waits until slaveId is registered and returns its slave (borrowed; the caller takes its own
    // reference before releasing the lock). After timeoutMs without it, the id is entered in the
    // timed-out table and TimeOutException "timeout while waiting for child process to register"
    // leaves. REQUIRES: the master lock held.
    SlaveMaster::ISlave* awaitSlaveRegistered(std::wstring const& slaveId, int timeoutMs) REQUIRES(m_lock);
    // Waits until slaveId is not registered; TimeOutException "timeout while waiting for child
    // process to unregister" after timeoutMs. REQUIRES: the master lock held.
    void awaitSlaveUnregistered(std::wstring const& slaveId, int timeoutMs) REQUIRES(m_lock);

    // A slave id as it travels in "slaveId": the same characters, wide. Slave ids are ASCII; any
    // other text cannot be one and raises InternalException "invalid slave id".
    static std::wstring wideSlaveId(std::string const& slaveId);

private:
    Common::LockImpl m_lock;
    Common::ConditionVariable m_changed;
    std::map<std::wstring, Common::SmartPtr<SlaveMaster::ISlave>> m_slaves GUARDED_BY(m_lock);
    std::map<std::wstring, bool> m_timedOut GUARDED_BY(m_lock);
};

} // namespace ZERB
