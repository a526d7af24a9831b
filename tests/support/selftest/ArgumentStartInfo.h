// A start description of the tests: a program and its arguments, with the test's own environment.
#pragma once

#include "ZERB/IProcessStartInfo.h"

#include <string>
#include <utility>
#include <vector>

namespace selftest {

// Counted: made with new and held in a Common::SmartPtr by the test that starts the program.
class ArgumentStartInfo : public ZERB::IProcessStartInfo
{
public:
    explicit ArgumentStartInfo(std::vector<std::string> arguments) : m_arguments(std::move(arguments)) {}
    uint64_t getNumberOfArguments() override { return m_arguments.size(); }
    char const* getArgument(uint64_t i) override { return m_arguments.at(i).c_str(); }
    bool getMergeEnvironment() override { return true; }
    uint64_t getNumberOfEnvVars() override { return 0; }
    char const* getEnvVarsKey(uint64_t) override { return ""; }
    char const* getEnvVarsVal(uint64_t) override { return ""; }
    int getEnvVarsMode(uint64_t) override { return 1; }

private:
    const std::vector<std::string> m_arguments;
};

} // namespace selftest
