// The description of one program start of the create-process action.
#pragma once

#include "Common/IProcessStartInfo.h"

#include <string>
#include <vector>

namespace zerbsvc {

// Lives on the stack of one request; one thread.
class ProcessStartInfo : public Common::IProcessStartInfo
{
public:
    ProcessStartInfo();
    ~ProcessStartInfo() override;

    size_t getNumberOfArguments() override { return m_arguments.size(); }
    const char* getArgument(size_t index) override { return m_arguments[index].c_str(); }
    // Always true: the program starts from the gateway's own environment.
    bool getMergeEnvironment() override { return m_mergeEnvironment; }
    size_t getNumberOfEnvVars() override { return m_names.size(); }
    const char* getEnvVarsKey(size_t index) override { return m_names[index].c_str(); }
    const char* getEnvVarsVal(size_t index) override { return m_values[index].c_str(); }
    EnvVarMode getEnvVarsMode(size_t index) override { return m_modes[index]; }

    // The last one added, for substitution in place.
    std::string& addArgument(const std::string& argument);
    // Adds the variable, unless its name cannot be passed on (troubleWithName; the rule's load warned of it).
    void addVariable(const std::string& name, const std::string& value);

    // Why a variable of this name may not reach the program as named, or "" when nothing stands in its way.
    // passedOn receives whether it is passed on all the same: an empty name, or one holding "=" (the system
    // would hand the program another variable), is not; one of other characters than letters, digits and "_",
    // or beginning with a digit, is, but a shell on the way (a wrapper script) drops it.
    static std::string troubleWithName(const std::string& name, bool& passedOn);

private:
    std::vector<std::string> m_arguments;
    const bool m_mergeEnvironment = true;
    std::vector<std::string> m_names;
    std::vector<std::string> m_values;
    std::vector<EnvVarMode> m_modes;
};

} // namespace zerbsvc
