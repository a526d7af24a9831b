/*
 * Spawns programs that are told a callback URI and a cookie of their own. spawnProcess starts the
 * callback service on first use, clears out old entries, draws an unused cookie and enters the new
 * process in the table, all under one lock; the program itself is started after the lock is
 * released. A failed start takes its entry out again. shutdown empties the table, closes the
 * service and drops the core, after which spawning raises InvalidUseException.
 */
#include "ZERB/process/ProcessManager.h"

#include "Common/Logging.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"
#include "ZERB/IProcessStartInfo.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/process/SpawnedProcess.h"
#include "ZERB/process/Uuid.h"

#include <log4cxx/logger.h>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ProcessManager")

// Draws that may meet a cookie in use before spawning gives up.
constexpr int kIdDraws = 4;

} // namespace

ProcessManager::ProcessManager(ICore* core) : m_core(core) {}

ProcessManager::~ProcessManager() {}

Common::SmartPtr<ISpawnedProcess> ProcessManager::spawnProcess(IProcessStartInfo* processStartInfo)
{
    if (!processStartInfo)
        throw InvalidUseException("IProcessManager::spawnProcess: argument 'processStartInfo' should not be null",
                                  true);
    if (processStartInfo->getNumberOfArguments() == 0)
        throw InvalidUseException("IProcessManager::spawnProcess: the start description names no program", true);
    char const* program = processStartInfo->getArgument(0);
    LOG4CXX_TRACE(logger(), "spawnProcess('" << (program ? program : "") << "' )");

    Common::SmartPtr<SpawnedProcess> process;
    {
        Common::AutoLock guard(m_lock);
        if (!m_core)
            throw InvalidUseException("IProcessManager::spawnProcess: the process manager was shut down", true);
        const std::string callbackServerURI = getCallbackServerURI();
        forgetExpired();
        const std::string callbackId = newCallbackId();
        process = new SpawnedProcess(processStartInfo, callbackServerURI.c_str(), callbackId.c_str());
        m_processes.emplace(callbackId, process);
    }
    try
    {
        // Runs without the lock, so a slow start does not hold up other spawns or a shutdown.
        process->start();
    }
    catch (...)
    {
        // Nobody will present this cookie.
        Common::AutoLock guard(m_lock);
        const auto found = m_processes.find(process->getCallbackId());
        // A shutdown may have emptied the table in the meantime; it has then shut this process
        // down too, and nothing is left to undo.
        if (found != m_processes.end() && found->second == process)
        {
            process->shutdown();
            m_processes.erase(found);
        }
        throw;
    }
    return process.get();
}

void ProcessManager::shutdown()
{
    LOG4CXX_TRACE(logger(), "shutdown()");
    Common::SmartPtr<IConnectionService> service;
    Common::SmartPtr<ICore> core;
    {
        Common::AutoLock guard(m_lock);
        for (auto& entry : m_processes)
            entry.second->shutdown();
        m_processes.clear();
        // The locals outside the block keep service and core referenced until the lock is
        // released. A second shutdown finds both null and the table empty.
        service = m_callbackService;
        m_callbackService = nullptr;
        core = m_core;
        m_core = nullptr;
        // Closed under the lock so that no spawn hands out the URI of a service being closed;
        // closing waits for the reactor, which never takes this lock.
        if (service)
            service->close();
    }
}

std::string ProcessManager::getCallbackServerURI()
{
    // Reads and sets m_callbackService, so the caller must hold the lock, as spawnProcess does.
    // After a failed start the member stays null and the next spawn tries again.
    if (!m_callbackService)
    {
        IConnectionService* service = m_core->startListenService("tcp://localhost", nullptr);
        if (!service)
            throw InternalException("spawnProcess: unable to start the callback service", true);
        m_callbackService = service;
    }
    return m_callbackService->getLocalURI();
}

void ProcessManager::forgetExpired()
{
    const Common::Time now = Common::Time::Now();
    // Twice the connect time-out, in microseconds: 3000 ms gives 6000000, so an entry is kept for
    // 6 seconds. Widened to 64 bits before multiplying to avoid overflow.
    const int64_t keepUs = 2 * static_cast<int64_t>(m_core->getConfig()->getConnectTimeout()) * 1000;
    for (auto entry = m_processes.begin(); entry != m_processes.end();)
    {
        if (entry->second->getCreated() + keepUs < now)
        {
            entry->second->shutdown();
            // erase returns the following entry, so the loop steps forward itself only when it
            // keeps one.
            entry = m_processes.erase(entry);
        }
        else
            ++entry;
    }
}

std::string ProcessManager::newCallbackId()
{
    for (int draw = 0; draw < kIdDraws; ++draw)
    {
        char buffer[37];
        new_uuid(buffer);
        const std::string id(buffer, 36);
        // The id is unique only while the lock stays held until the caller has entered it in the
        // table.
        if (m_processes.count(id) == 0)
            return id;
    }
    throw InternalException("spawnProcess: unable to generate unique id", true);
}

} // namespace ZERB
