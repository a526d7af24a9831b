/*
 * Gives the master access to one slave's objects and a way to end it. The object register is found
 * through the connection behind the slave's stub, while closing is passed on to the factory, which
 * holds the master servant and its lock.
 */
#include "ZERB/process/ChildProcess.h"

#include "Common/Logging.h"
#include "SlaveMaster/SlaveMasterStub.h"
#include "ZERB/IConnection.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IRemoteObject.h"
#include "ZERB/InternalException.h"
#include "ZERB/process/ChildProcessFactory.h"

#include <log4cxx/logger.h>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.ChildProcess")

ChildProcess::ChildProcess(ICore* core, ChildProcessFactory* factory, SlaveMaster::ISlave* slave,
                           std::wstring const& id)
    : m_core(core), m_factory(factory), m_slave(slave), m_id(id)
{
}

ChildProcess::~ChildProcess() {}

IObjectRegister* ChildProcess::getObjectRegister()
{
    LOG4CXX_TRACE(logger(), "getObjectRegister");
    Common::AutoLock guard(m_lock);
    if (!m_objectRegister)
    {
        // Only a stub has a remote object and thus a connection to take the URI from.
        const auto* stub = dynamic_cast<SlaveMaster::SlaveStub*>(m_slave.get());
        if (!stub)
            throw InternalException("getObjectRegister: the slave is not a remote object", true);
        // The store keeps the connection the slave registered on under its remote URI, so the
        // register talks to the slave over it.
        const std::string uri = stub->getRemoteObject()->getConnection()->getRemoteURI();
        m_objectRegister = m_core->getRemoteObjectRegister(uri.c_str(), nullptr);
    }
    // Borrowed: the handle keeps the reference. After a failure the cache stays empty, so the next
    // call tries again.
    return m_objectRegister.get();
}

void ChildProcess::close()
{
    LOG4CXX_TRACE(logger(), "close");
    m_factory->onChildProcessClose(this);
}

} // namespace ZERB
