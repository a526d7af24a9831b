// A model host program that a test starts, with a pipe on its standard output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace q7svctest {

// Starts program with arguments and the test's environment, LD_LIBRARY_PATH replaced by
// libraryPath. Its standard error is the test's. The destructor kills it (SIGKILL) if it still
// runs and reaps it. Throws std::runtime_error when it cannot be started. One thread at a time.
class HostProcess
{
public:
    HostProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& libraryPath);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The next line of the program's output, without its line end; false when none came within
    // timeoutMs or the output ended.
    bool readLine(std::string& line, int timeoutMs);

private:
    pid_t m_Pid;
    int m_Output;
    std::string m_Pending;
};

} // namespace q7svctest
