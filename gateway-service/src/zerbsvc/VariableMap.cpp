/*
 * Keeps variables in a map of strings: set fills it, lookup copies a value out, and both trace the
 * name but not the value.
 */
#include "zerbsvc/VariableMap.h"

#include "Common/Logging.h"

namespace zerbsvc {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.VariableMap")

VariableMap::VariableMap()
{
    LOG4CXX_TRACE(logger(), "ctor");
}

VariableMap::~VariableMap()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

bool VariableMap::lookup(const char* name, std::string& value) const
{
    LOG4CXX_TRACE(logger(), "lookup('" << name << "', ...)");
    const auto found = m_variables.find(name);
    // An unknown name leaves value as the caller passed it, so the caller must check the result or
    // start with an empty string.
    if (found == m_variables.end())
        return false;
    value = found->second;
    return true;
}

void VariableMap::set(const char* name, const char* value)
{
    // Rule variables may carry secrets (keys, passwords handed to the started program).
    LOG4CXX_TRACE(logger(), "set('" << name << "', '***')");
    m_variables[name] = value;
}

} // namespace zerbsvc
