// A start description of the tests: a program and its arguments, with the test's own environment
// (or none) and the variables added to it.
#pragma once

#include "ZERB/IProcessStartInfo.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace selftest {

// Counted: made with new and held in a Common::SmartPtr by the test that starts the program.
class ArgumentStartInfo : public ZERB::IProcessStartInfo
{
public:
    explicit ArgumentStartInfo(std::vector<std::string> arguments, bool mergeEnvironment = true)
        : m_arguments(std::move(arguments)), m_merge(mergeEnvironment)
    {
    }
    // mode as IProcessStartInfo::getEnvVarsMode tells; 1 sets the variable.
    void addVariable(const std::string& key, const std::string& value, int mode = 1)
    {
        m_variables.emplace_back(key, value, mode);
    }
    uint64_t getNumberOfArguments() override { return m_arguments.size(); }
    char const* getArgument(uint64_t i) override { return m_arguments.at(i).c_str(); }
    bool getMergeEnvironment() override { return m_merge; }
    uint64_t getNumberOfEnvVars() override { return m_variables.size(); }
    char const* getEnvVarsKey(uint64_t i) override { return std::get<0>(m_variables.at(i)).c_str(); }
    char const* getEnvVarsVal(uint64_t i) override { return std::get<1>(m_variables.at(i)).c_str(); }
    int getEnvVarsMode(uint64_t i) override { return std::get<2>(m_variables.at(i)); }

private:
    const std::vector<std::string> m_arguments;
    const bool m_merge;
    std::vector<std::tuple<std::string, std::string, int>> m_variables;
};

} // namespace selftest
