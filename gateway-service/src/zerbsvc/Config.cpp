/*
 * Sets the configuration's defaults and passes variables on to one map, kept for its whole life.
 */
#include "zerbsvc/Config.h"

#include "zerbsvc/VariableMap.h"

namespace zerbsvc {

Config::Config() : m_listenUris{"tcp://127.0.0.1:7321/"}, m_variables(new VariableMap()) {}

Config::~Config() = default;

void Config::setVariable(const char* name, const char* value)
{
    m_variables->set(name, value);
}

} // namespace zerbsvc
