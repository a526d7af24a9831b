// A peer program for the channel tests, with its standard input and output on pipes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace channeltest {

// Starts the program (arguments[0] is its exact path) with the test's standard error, its standard
// input and output on pipes, and no other descriptor of the test. The destructor ends its input,
// waits up to 3 s for it to leave, then kills it; it is always reaped.
class PeerProcess
{
public:
    explicit PeerProcess(const std::vector<std::string>& arguments);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line of its output without the line end; false at its end or after timeoutMs.
    bool readLine(std::string& line, int timeoutMs = 10000);

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};

} // namespace channeltest
