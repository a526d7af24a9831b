/*
 * Presents a caller's start description and a list of forced variables as one list that
 * libcommon's process factory can read, and starts the program from it. start first refuses a
 * description without arguments, then builds the combined view on its stack, sets the SIGCHLD
 * disposition and calls the factory. A std::runtime_error from the factory is logged and leaves as
 * InternalException.
 */
#include "ZERB/process/ProcessStarter.h"

#include "Common/IProcessStartInfo.h"
#include "Common/ProcessFactory.h"
#include "ZERB/IProcessStartInfo.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"

#include <log4cxx/logger.h>

#include <signal.h>

#include <stdexcept>

namespace ZERB {

namespace {

// The description as libcommon's process start reads it, with the overrides appended as plain
// sets after the described variables (so a later set wins).
class StartDescription : public Common::IProcessStartInfo
{
public:
    // Keeps references, so both sources must outlive this object. The number of described
    // variables is read once, because it fixes the index at which the overrides begin.
    StartDescription(ZERB::IProcessStartInfo& info, const ProcessStarter::Variables& overrides)
        : m_info(info), m_overrides(overrides), m_described(info.getNumberOfEnvVars())
    {
    }

    size_t getNumberOfArguments() override { return m_info.getNumberOfArguments(); }
    const char* getArgument(size_t index) override { return m_info.getArgument(index); }
    bool getMergeEnvironment() override { return m_info.getMergeEnvironment(); }
    size_t getNumberOfEnvVars() override { return m_described + m_overrides.size(); }
    const char* getEnvVarsKey(size_t index) override
    {
        // With 2 described variables and 2 overrides, indexes 0 and 1 go to the description and 2
        // and 3 to overrides 0 and 1.
        return index < m_described ? m_info.getEnvVarsKey(index) : m_overrides[index - m_described].first.c_str();
    }
    const char* getEnvVarsVal(size_t index) override
    {
        return index < m_described ? m_info.getEnvVarsVal(index) : m_overrides[index - m_described].second.c_str();
    }
    EnvVarMode getEnvVarsMode(size_t index) override
    {
        if (index >= m_described)
            return Set;
        // The description gives the mode as a number: 0 puts the value in front, 2 behind, and any
        // other number replaces.
        switch (m_info.getEnvVarsMode(index))
        {
        case 0:
            return Prepend;
        case 2:
            return Append;
        default:
            return Set;
        }
    }

private:
    ZERB::IProcessStartInfo& m_info;
    const ProcessStarter::Variables& m_overrides;
    const size_t m_described;
};

} // namespace

void ProcessStarter::start(IProcessStartInfo* info, const Variables& overrides, const char* loggerName)
{
    if (info->getNumberOfArguments() == 0)
        throw InvalidUseException("the start description names no program (it has no arguments)", true);
    StartDescription description(*info, overrides);
    // Process-wide and on every start: nobody waits for the programs started here.
    signal(SIGCHLD, SIG_IGN);
    try
    {
        Common::ProcessFactory::createProcess(&description);
    }
    catch (const std::runtime_error& e)
    {
        // The log entry and the exception carry the same text.
        const std::string message = std::string("posix_spawn: ") + e.what();
        LOG4CXX_ERROR(log4cxx::Logger::getLogger(loggerName), message);
        throw InternalException(message.c_str(), true);
    }
}

} // namespace ZERB
