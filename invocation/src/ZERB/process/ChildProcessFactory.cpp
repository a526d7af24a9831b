/*
 * Starts slave programs and waits until each has registered with the master servant of this
 * process. The first createProcess sets up that servant through startupMaster; later ones reuse
 * it. Each start draws a fresh id, passes it with the master's URI and name through the
 * environment, and sleeps on the servant until the id shows up in its table. Closing a child runs
 * the other way: terminate goes to the slave, then the wait is for its id to vanish. After
 * terminate both paths raise InvalidUseException.
 */
#include "ZERB/process/ChildProcessFactory.h"

#include "Common/Logging.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegistrar.h"
#include "ZERB/IProcessStartInfo.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/process/ChildProcess.h"
#include "ZERB/process/MasterImpl.h"
#include "ZERB/process/ProcessStarter.h"
#include "ZERB/process/Uuid.h"

#include <log4cxx/logger.h>

#include <stdexcept>

namespace ZERB {

namespace {

const char* const kLoggerName = "ZERB.Core.ChildProcessFactory";

COMMON_DEFINE_LOGGER(logger, kLoggerName)

} // namespace

ChildProcessFactory::ChildProcessFactory(ICore* core, char const* name) : m_core(core), m_name(name) {}

ChildProcessFactory::~ChildProcessFactory() {}

IChildProcess* ChildProcessFactory::createProcess(IProcessStartInfo* processStartInfo)
{
    LOG4CXX_TRACE(logger(), "createProcess");
    if (!processStartInfo)
        throw InvalidUseException("IChildProcessFactory::createProcess: argument 'processStartInfo' should not be null",
                                  true);
    if (processStartInfo->getNumberOfArguments() == 0)
        throw InvalidUseException("IChildProcessFactory::createProcess: the start description names no program", true);
    // These are counted copies, so core and servant outlive a terminate that runs during the wait
    // below.
    const Master master = startupMaster();

    char buffer[37];
    new_uuid(buffer);
    // Takes the 36 characters of the id and leaves out the last element of the 37-character
    // buffer.
    const std::string slaveId(buffer, 36);
    const std::wstring wideId = MasterImpl::wideSlaveId(slaveId);

    Common::SmartPtr<SlaveMaster::ISlave> slave;
    {
        // Held from the start on, so that the time-out of this wait and a registration decide under
        // one lock; the wait releases it while it sleeps.
        Common::AutoLock guard(master.servant->getLock());
        startNewProcess(processStartInfo, master.uri.c_str(), m_name.c_str(), slaveId.c_str());
        // On a time-out the exception leaves from here and no handle is made; the servant
        // remembers the id and refuses the slave if it registers late.
        slave = master.servant->awaitSlaveRegistered(wideId, master.core->getConfig()->getSlaveRegisterTimeout());
    }
    return new ChildProcess(master.core.get(), this, slave.get(), wideId);
}

ChildProcessFactory::Master ChildProcessFactory::startupMaster()
{
    LOG4CXX_TRACE(logger(), "startupMaster");
    // Held for the whole set-up, so that overlapping first calls create one servant and one listen
    // service.
    Common::AutoLock guard(m_lock);
    if (!m_core)
        throw InvalidUseException("IChildProcessFactory::createProcess: the core was shut down", true);
    if (!m_master)
    {
        const Common::SmartPtr<MasterImpl> servant(new MasterImpl());
        m_core->activate(servant.get(), __FILE__, __LINE__);
        // Stays null until the registrar was obtained, which tells the clean-up whether there is a
        // name to withdraw.
        IObjectRegistrar* registrar = nullptr;
        try
        {
            registrar = m_core->getObjectRegistrar();
            registrar->registerObject(m_name.c_str(), servant.get());
            // Listening starts last, so a slave that can connect finds the servant already
            // published under its name.
            const Common::SmartPtr<IConnectionService> service(m_core->startListenService("tcp://localhost/", nullptr));
            if (!service)
                throw InternalException("unable to create/register master server", true);
            m_listenService = service;
        }
        catch (...)
        {
            // The next start begins anew: nothing of this attempt stays published.
            try
            {
                if (registrar)
                    registrar->unregisterObject(m_name.c_str());
                m_core->deactivate(servant.get());
            }
            catch (const std::exception& e)
            {
                // Only logged, so that the rethrow below still reports the failure that stopped
                // the set-up.
                LOG4CXX_ERROR(logger(), "while withdrawing the master servant: " << e.what());
            }
            throw;
        }
        // Set after m_listenService, so a non-null master implies a listen service; the return
        // below relies on that.
        m_master = servant;
    }
    return Master{m_core, m_master, m_listenService->getLocalURI()};
}

ChildProcessFactory::Master ChildProcessFactory::running(const char* operation)
{
    Common::AutoLock guard(m_lock);
    if (!m_core || !m_master)
        throw InvalidUseException((std::string(operation) + ": the child process factory was terminated").c_str(),
                                  true);
    // The URI stays empty because closing a child does not need it.
    return Master{m_core, m_master, std::string()};
}

void ChildProcessFactory::startNewProcess(IProcessStartInfo* info, char const* masterURI, char const* masterName,
                                          char const* slaveId)
{
    LOG4CXX_INFO(logger(), "startNewProcess()");
    char const* program = info->getArgument(0);
    // Streaming a null char pointer is undefined, hence the fallback.
    LOG4CXX_INFO(logger(), "start: '" << (program ? program : "") << "'");
    // BaseSlave's constructor reads these same three names, so both places must change together.
    ProcessStarter::start(
        info, {{"KVR_MASTER_URI", masterURI}, {"KVR_MASTER_NAME", masterName}, {"KVR_PROCID", slaveId}}, kLoggerName);
}

void ChildProcessFactory::onChildProcessClose(ChildProcess* child)
{
    LOG4CXX_TRACE(logger(), "onChildProcessClose");
    const Master master = running("IChildProcess::close");
    Common::AutoLock guard(master.servant->getLock());
    // Sent under the master lock. This does not block the slave, whose terminate just sets a flag
    // and signals; its unregisterSlave gets the lock once the wait below sleeps.
    child->getSlave()->terminate();
    master.servant->awaitSlaveUnregistered(child->getId(), master.core->getConfig()->getSlaveUnregisterTimeout());
}

void ChildProcessFactory::terminate()
{
    LOG4CXX_TRACE(logger(), "terminate");
    Common::AutoLock guard(m_lock);
    // Closed first, so that no new slave connects while the servant is being withdrawn.
    if (m_listenService)
    {
        try
        {
            m_listenService->close();
        }
        catch (const std::exception& e)
        {
            LOG4CXX_ERROR(logger(), "terminate: closing the master's listen service: " << e.what());
        }
        m_listenService = nullptr;
    }
    if (m_master)
    {
        try
        {
            m_core->getObjectRegistrar()->unregisterObject(m_name.c_str());
            m_core->deactivate(m_master.get());
        }
        catch (const std::exception& e)
        {
            LOG4CXX_ERROR(logger(), "terminate: withdrawing the master servant: " << e.what());
        }
        m_master = nullptr;
    }
    // Dropped last, since the withdrawal above uses it; from here on the null core makes
    // startupMaster and running throw.
    m_core = nullptr;
}

} // namespace ZERB
