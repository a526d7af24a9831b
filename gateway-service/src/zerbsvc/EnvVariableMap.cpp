/*
 * Answers rule variable lookups from the environment copy taken at construction, after cutting a
 * four-character prefix off the name.
 */
#include "zerbsvc/EnvVariableMap.h"

#include "Common/Logging.h"

#include <cstring>

namespace zerbsvc {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.EnvVariableMap")

EnvVariableMap::EnvVariableMap() : m_environment(true)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

EnvVariableMap::~EnvVariableMap()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

bool EnvVariableMap::lookup(const char* name, std::string& value) const
{
    LOG4CXX_TRACE(logger(), "lookup('" << name << "', ...)");
    // With four characters or more, name + 4 stays within the string: "env." looks up an empty
    // name.
    if (std::strlen(name) <= 3)
        return false;
    if (std::strncmp(name, "env", 3) != 0 && std::strncmp(name, "Env", 3) != 0)
        return false;
    return m_environment.get(name + 4, value);
}

} // namespace zerbsvc
