// The master's handle on one registered slave.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "SlaveMaster/SlaveMaster.h"
#include "ZERB/IChildProcess.h"

#include <string>

namespace ZERB {

class ChildProcessFactory;
class ICore;
class IObjectRegister;

// Counted; made by ChildProcessFactory::createProcess with a count of 0. Keeps its core, its
// factory and the slave's remote reference alive. getObjectRegister fills its cache under a lock of
// its own, so threads that share a handle get one register.
class ChildProcess : public IChildProcess
{
public:
    // REQUIRES: every pointer not null.
    ChildProcess(ICore* core, ChildProcessFactory* factory, SlaveMaster::ISlave* slave, std::wstring const& id);
    ~ChildProcess() override;

    IObjectRegister* getObjectRegister() override;
    void close() override;

    // The slave's remote reference, borrowed.
    SlaveMaster::ISlave* getSlave() const { return m_slave.get(); }
    // The slave id, as the master's tables key it.
    std::wstring const& getId() const { return m_id; }

private:
    const Common::SmartPtr<ICore> m_core;
    const Common::SmartPtr<ChildProcessFactory> m_factory;
    const Common::SmartPtr<SlaveMaster::ISlave> m_slave;
    const std::wstring m_id;
    Common::LockImpl m_lock;
    Common::SmartPtr<IObjectRegister> m_objectRegister GUARDED_BY(m_lock);
};

} // namespace ZERB
