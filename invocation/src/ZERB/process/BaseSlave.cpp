/*
 * Runs a program as the slave of the process that started it. The constructor takes the master's
 * address and this slave's id from the environment; run then looks up the master, registers,
 * places a heartbeat monitor on it and sleeps. Either terminate or heartbeatFail wakes it by
 * setting a flag under the lock and signalling. After that run unregisters, unless the master is
 * lost, and withdraws services and servant in that order.
 */
#include "ZERB/process/BaseSlave.h"

#include "Common/Logging.h"
#include "SlaveMaster/SlaveMasterStub.h"
#include "ZERB/ICore.h"
#include "ZERB/IHeartbeatMonitor.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IRemoteObject.h"
#include "ZERB/ISlaveProcess.h"
#include "ZERB/process/MasterImpl.h"

#include <cstdlib>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.BaseSlave")

std::string environmentText(const char* name)
{
    const char* value = std::getenv(name);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return value ? value : "";
}

} // namespace

BaseSlave::BaseSlave(ICore* core, ISlaveProcess* slaveProcess)
    : m_masterURI(environmentText("KVR_MASTER_URI")),
      m_masterName(environmentText("KVR_MASTER_NAME")),
      m_slaveId(environmentText("KVR_PROCID")),
      m_core(core),
      m_slaveProcess(slaveProcess),
      m_changed(&m_lock)
{
}

BaseSlave::~BaseSlave() {}

int BaseSlave::run()
{
    LOG4CXX_TRACE(logger(), "run");
    bool activated = false;
    try
    {
        m_core->activate(this, __FILE__, __LINE__);
        // Tells the handler below whether there is a servant to withdraw; a failure in activate
        // itself leaves nothing to undo.
        activated = true;
        LOG4CXX_TRACE(logger(), "master name '" << m_masterName << "', master URI '" << m_masterURI << "'");
        Common::SmartPtr<IRemoteObject> remote;
        {
            const Common::SmartPtr<IObjectRegister> masterRegister(
                m_core->getRemoteObjectRegister(m_masterURI.c_str(), nullptr));
            remote = masterRegister->lookupRemoteObject(m_masterName.c_str());
        }
        if (!remote)
        {
            LOG4CXX_ERROR(logger(), "error: unable to retrieve master with name '" << m_masterName << "'");
            m_core->deactivate(this);
            return currentExitCode();
        }
        LOG4CXX_TRACE(logger(), "narrowing down the MasterStub");
        const Common::SmartPtr<SlaveMaster::IMaster> master(SlaveMaster::IMaster::narrow(remote.get()));
        const std::wstring slaveId = MasterImpl::wideSlaveId(m_slaveId);

        // Comes before the registration, because registerSlave wakes the master's createProcess
        // and the master may call on this slave from then on.
        m_slaveProcess->onActivateServices(m_core.get());
        LOG4CXX_TRACE(logger(), "registering with master");
        bool registered = false;
        // Caught apart from the other steps: a refused registration skips the monitor and the
        // wait, but still runs the normal withdrawal below and ends with -4, not -3.
        try
        {
            master->registerSlave(this, slaveId.c_str());
            registered = true;
        }
        catch (const std::exception& e)
        {
            LOG4CXX_ERROR(logger(), "run: " << e.what());
            setExitCode(-4);
        }
        if (registered)
        {
            LOG4CXX_TRACE(logger(), "setting up heartbeat monitoring");
            m_monitor = m_core->addHeartbeatMonitor(master.get(), remote.get(), this, nullptr);
            LOG4CXX_TRACE(logger(), "awaiting termination signal");
            awaitTerminate();
            bool masterLost;
            {
                // The flag is copied out so that the cancel and the remote call below run without
                // the lock, which heartbeatFail needs.
                Common::AutoLock guard(m_lock);
                masterLost = m_masterLost;
            }
            // With the master lost there is nobody to unregister with, and heartbeatFail has
            // already ended the monitor by returning false.
            if (!masterLost)
            {
                LOG4CXX_TRACE(logger(), "terminating heartbeat monitoring");
                m_monitor->cancel();
                m_monitor = nullptr;
                LOG4CXX_INFO(logger(), "unregistering with master");
                master->unregisterSlave(slaveId.c_str());
            }
            m_monitor = nullptr;
        }
        m_slaveProcess->onDeactivateServices(m_core.get());
        m_core->deactivate(this);
        return currentExitCode();
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "run: " << e.what());
        // The servant is withdrawn so that the core does not keep this run alive; the services
        // are left as they are, since the step that failed may have been theirs.
        if (activated)
        {
            try
            {
                m_core->deactivate(this);
            }
            catch (const std::exception& again)
            {
                LOG4CXX_ERROR(logger(), "run: while withdrawing the slave servant: " << again.what());
            }
        }
        return -3;
    }
}

void BaseSlave::terminate()
{
    LOG4CXX_TRACE(logger(), "terminate");
    Common::AutoLock guard(m_lock);
    m_terminateRequested = true;
    m_changed.Signal();
}

void BaseSlave::awaitTerminate()
{
    Common::AutoLock guard(m_lock);
    // The flag is tested before the first sleep, so a terminate that arrives between registerSlave
    // and this wait is not missed; the loop also absorbs spurious wake-ups.
    while (!m_terminateRequested)
        m_changed.Wait();
}

void BaseSlave::heartbeatSuccess(IObject*, void*)
{
    LOG4CXX_TRACE(logger(), "heartbeatSuccess");
    try
    {
        m_slaveProcess->onMasterHeartbeat();
    }
    catch (...)
    {
        // Logged and dropped, so a failing callback does not unwind into the heartbeat thread.
        Common::logCaughtException(logger(), "onMasterHeartbeat");
    }
}

bool BaseSlave::heartbeatFail(IObject*, void*)
{
    LOG4CXX_TRACE(logger(), "heartbeatFail");
    Common::AutoLock guard(m_lock);
    try
    {
        m_slaveProcess->onMasterHeartbeatFail();
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "onMasterHeartbeatFail");
    }
    // Set even when the callback above threw, so that run wakes in any case.
    m_terminateRequested = true;
    m_masterLost = true;
    m_exitCode = -2;
    m_changed.Signal();
    return false;
}

int BaseSlave::currentExitCode()
{
    Common::AutoLock guard(m_lock);
    return m_exitCode;
}

void BaseSlave::setExitCode(int code)
{
    Common::AutoLock guard(m_lock);
    m_exitCode = code;
}

} // namespace ZERB
