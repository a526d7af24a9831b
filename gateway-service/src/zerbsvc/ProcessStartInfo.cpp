#include "zerbsvc/ProcessStartInfo.h"

#include "Common/Logging.h"

#include <algorithm>
#include <cctype>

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
    if (!whyNotPassedOn(name).empty())
        return;
    m_names.push_back(name);
    m_values.push_back(value);
    m_modes.push_back(Set);
}

std::string ProcessStartInfo::whyNotPassedOn(const std::string& name)
{
    const bool portable =
        !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
        std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    return portable ? std::string()
                    : "a name is made of letters, digits and '_' and does not begin with a digit (a shell on the "
                      "way drops any other)";
}

} // namespace zerbsvc
