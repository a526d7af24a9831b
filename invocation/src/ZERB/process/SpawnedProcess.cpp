/*
 * Holds what one program start needs, namely the description, the callback URI and the cookie, and
 * passes the last two on as environment variables through ProcessStarter. The program name is
 * copied at construction, so it can be logged after shutdown has released the description.
 */
#include "ZERB/process/SpawnedProcess.h"

#include "Common/Logging.h"
#include "ZERB/process/ProcessManager.h"
#include "ZERB/process/ProcessStarter.h"

#include <log4cxx/logger.h>

namespace ZERB {

namespace {

const char* const kLoggerName = "ZERB.Core.SpawnedProcess";

COMMON_DEFINE_LOGGER(logger, kLoggerName)

std::string firstArgument(IProcessStartInfo* info)
{
    // A null argument 0 becomes an empty name, since a std::string must not be built from null.
    char const* program = info->getArgument(0);
    return program ? program : "";
}

} // namespace

SpawnedProcess::SpawnedProcess(IProcessStartInfo* info, char const* callbackServerURI, char const* callbackId)
    : m_startInfo(info),
      m_callbackServerURI(callbackServerURI),
      m_callbackId(callbackId),
      m_program(firstArgument(info)),
      m_created(Common::Time::Now())
{
}

SpawnedProcess::~SpawnedProcess() {}

char const* SpawnedProcess::getCallbackId()
{
    // Points into a constant member, so it stays valid as long as this object lives.
    return m_callbackId.c_str();
}

void SpawnedProcess::start()
{
    LOG4CXX_INFO(logger(), "start()");
    LOG4CXX_INFO(logger(), "start: '" << m_program << "'");
    // Reads m_startInfo, which shutdown sets to null, so start has to come first.
    ProcessStarter::start(m_startInfo.get(),
                          {{ProcessManager::kRegisterServerEnvVar, m_callbackServerURI},
                           {ProcessManager::kRegisterCookieEnvVar, m_callbackId}},
                          kLoggerName);
}

void SpawnedProcess::shutdown()
{
    LOG4CXX_TRACE(logger(), "shutdown()");
    LOG4CXX_INFO(logger(), "shutdown: '" << m_program << "'");
    m_startInfo = nullptr;
}

} // namespace ZERB
