// Starting the helper programs in the tests of started programs, and reading what they report.
// SIGCHLD is ignored once a core has started a program, so nothing here waits for a child: the
// helpers report through files, and every helper still running when its test ends is asked to stop
// (its watchdog) and, failing that, killed.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IProcessStartInfo.h"

#include <string>
#include <tuple>
#include <vector>

namespace proctest {

// The helper programs, built with the tests.
std::string probeProgram();        // writes its arguments, environment and descriptors
std::string registerBackProgram(); // publishes "Echo" and registers back at its gateway
std::string slaveProgram();        // runs as a slave, or as a master of itself

// A start description held by the test.
class TestStartInfo : public ZERB::IProcessStartInfo
{
public:
    explicit TestStartInfo(std::vector<std::string> arguments, bool merge = true)
        : m_arguments(std::move(arguments)), m_merge(merge)
    {
    }
    void addVariable(const std::string& key, const std::string& value, int mode)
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

// What the probe program was started with.
struct ProbeReport
{
    std::vector<std::string> arguments;
    std::vector<std::string> environment; // NAME=value, in the program's order
    std::vector<int> descriptors;
    // The value of a variable, or "<unset>".
    std::string variable(const std::string& name) const;
};

// A folder of report files for one test; its destructor stops every helper that reported a pid
// and has not ended, then removes the folder.
class HelperFolder
{
public:
    HelperFolder();
    ~HelperFolder();
    HelperFolder(const HelperFolder&) = delete;
    HelperFolder& operator=(const HelperFolder&) = delete;

    // The path of the report file name in the folder.
    std::string path(const std::string& name) const;
    // The lines a helper has reported so far.
    std::vector<std::string> lines(const std::string& name) const;
    // Waits up to timeoutMs for a line that starts with prefix; returns it, or "" when none came.
    std::string waitForLine(const std::string& name, const std::string& prefix, int timeoutMs = 10000) const;
    size_t count(const std::string& name, const std::string& line) const;
    // The pid the helper reported, 0 when none yet.
    int pid(const std::string& name) const;
    // Kills the helper with SIGKILL; it is then not waited for.
    void kill(const std::string& name);
    // Waits for the probe's report (written once, when it has looked around).
    ProbeReport probe(const std::string& name, int timeoutMs = 10000) const;

private:
    std::string m_folder;
    std::vector<std::string> m_killed;
};

} // namespace proctest
