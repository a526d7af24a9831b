// An environment block being put together for a program to start.
#pragma once

#include "common_export.h"

#include <map>
#include <string>
#include <vector>

namespace Common {

// Variables by name, each with one value. Names must be non-empty and free of '='. Not locked:
// const members may run on several threads at once, changes need the caller's exclusion.
class COMMON_EXPORT EnvMap
{
public:
    // inherit: start as a copy of the process environment as it is now (later changes of the
    // environment are not seen); otherwise start empty.
    explicit EnvMap(bool inherit);

    void set(const std::string& name, const std::string& value);
    // Puts value in front of the present value, joined with ':' (as PATH lists are); a plain set
    // when the variable is absent or empty.
    void prepend(const std::string& name, const std::string& value);
    // Puts value after the present value, joined with ':'; a plain set when absent or empty.
    void append(const std::string& name, const std::string& value);
    // True and the value (possibly empty) when the variable is present; false, value untouched,
    // when it is not.
    bool get(const char* name, std::string& value) const;
    // Replaces the vector's content by one "NAME=value" per variable, ordered by name.
    void asEnvVarVector(std::vector<std::string>& variables) const;

private:
    std::map<std::string, std::string> m_variables;
};

} // namespace Common
