/*
 * Collects one program start's arguments and environment variables, in the order added, to be read
 * back by index; a variable whose name cannot be passed on is dropped without a word.
 */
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
    // The reference holds only until the next addArgument, which may move the strings.
    return m_arguments.back();
}

void ProcessStartInfo::addVariable(const std::string& name, const std::string& value)
{
    bool passedOn = true;
    troubleWithName(name, passedOn);
    if (!passedOn)
        return;
    // The three lists run in parallel: one index must find name, value and mode alike.
    m_names.push_back(name);
    m_values.push_back(value);
    m_modes.push_back(Set);
}

std::string ProcessStartInfo::troubleWithName(const std::string& name, bool& passedOn)
{
    passedOn = !name.empty() && name.find('=') == std::string::npos;
    if (!passedOn)
        return "a name is not empty and holds no '='";
    // name[0] exists here, as an empty name has returned above. "2X" gets the text below yet stays
    // passed on.
    const bool portable =
        !std::isdigit(static_cast<unsigned char>(name[0])) && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    return portable ? std::string()
                    : "a shell on the way drops a name of other characters than letters, digits and '_', or that "
                      "begins with a digit";
}

} // namespace zerbsvc
