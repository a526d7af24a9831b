// Starting the helper programs in the tests of started programs, and reading what they report.
// SIGCHLD is ignored once a core has started a program, so nothing here waits for a child: the
// helpers report through files, and every helper still running when its test ends is asked to stop
// (its watchdog) and, failing that, killed.
#pragma once

#include "Common/SmartPtr.h"

#include <string>
#include <vector>

namespace proctest {

// The helper programs, built with the tests.
std::string probeProgram();        // writes its arguments, environment and descriptors
std::string registerBackProgram(); // publishes "Echo" and registers back at its gateway
std::string slaveProgram();        // runs as a slave, or as a master of itself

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
