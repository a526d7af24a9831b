/*
 * Builds a set of environment variables, starting empty or from this process's own, and renders it
 * as NAME=value strings. Changes touch this copy only, not the process's environment.
 */
#include "Common/EnvMap.h"

#include <unistd.h>

namespace Common {

namespace {

const char kListSeparator = ':';

} // namespace

EnvMap::EnvMap(bool inherit)
{
    if (!inherit)
        return;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        const std::string variable(*entry);
        // Split at the first '=', so "A=b=c" gives A the value "b=c".
        const std::string::size_type equals = variable.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        // emplace keeps the first of duplicate names, the one getenv would find.
        m_variables.emplace(variable.substr(0, equals), variable.substr(equals + 1));
    }
}

void EnvMap::set(const std::string& name, const std::string& value)
{
    m_variables[name] = value;
}

void EnvMap::prepend(const std::string& name, const std::string& value)
{
    // A missing variable is created empty, so unset and empty act alike and leave no stray
    // separator: "/a" before "/b" gives "/a:/b", before nothing "/a".
    std::string& present = m_variables[name];
    present = present.empty() ? value : value + kListSeparator + present;
}

void EnvMap::append(const std::string& name, const std::string& value)
{
    std::string& present = m_variables[name];
    present = present.empty() ? value : present + kListSeparator + value;
}

bool EnvMap::get(const char* name, std::string& value) const
{
    const auto found = m_variables.find(name);
    // An absent name leaves value untouched; a variable with an empty value counts as found.
    if (found == m_variables.end())
        return false;
    value = found->second;
    return true;
}

void EnvMap::asEnvVarVector(std::vector<std::string>& variables) const
{
    variables.clear();
    variables.reserve(m_variables.size());
    for (const auto& variable : m_variables)
        variables.push_back(variable.first + '=' + variable.second);
}

} // namespace Common
