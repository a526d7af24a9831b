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
    // Adds the variable, unless whyNotPassedOn names a reason not to (the rule's load warned of it).
    void addVariable(const std::string& name, const std::string& value);

    // Why a variable of this name is not passed on to the program, or "" when it is: it is no name
    // that every program reads alike (letters, digits and "_", not beginning with a digit: a shell
    // on the way drops any other, and "=" would end the name early).
    static std::string whyNotPassedOn(const std::string& name);

private:
    std::vector<std::string> m_arguments;
    const bool m_mergeEnvironment = true;
    std::vector<std::string> m_names;
    std::vector<std::string> m_values;
    std::vector<EnvVarMode> m_modes;
};

} // namespace zerbsvc
