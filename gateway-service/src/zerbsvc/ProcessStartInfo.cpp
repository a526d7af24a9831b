#include "zerbsvc/ProcessStartInfo.h"

#include "Common/Logging.h"

namespace zerbsvc {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.ProcessStartInfo")

ProcessStartInfo::ProcessStartInfo()
{
    LOG4CXX_TRACE(logger(), "ctor");
}

ProcessStartInfo::~ProcessStartInfo()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

std::string& ProcessStartInfo::addArgument(const std::string& argument)
{
    m_arguments.push_back(argument);
    return m_arguments.back();
}

void ProcessStartInfo::addVariable(const std::string& name, const std::string& value)
{
    m_names.push_back(name);
    m_values.push_back(value);
    m_modes.push_back(Set);
}

} // namespace zerbsvc
