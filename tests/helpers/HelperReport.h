// What the helper programs that take part in remote calls share: a report file of lines that the
// starting test reads (it cannot wait for its children), and a watchdog that ends the helper when
// the test asks or when it has lived too long, so that no helper outlives its test.
#pragma once

#include <string>

namespace helpers {

class HelperReport
{
public:
    // Opens path for appending and writes "pid <n>"; sends log lines to standard error. Exits with
    // status 2 when it cannot.
    explicit HelperReport(const std::string& path);
    // Appends one line, in one write, so lines of several threads never mix.
    void line(const std::string& text) const;
    // Starts a thread that writes "stopped" and ends the process at once (status 9) when the file
    // path + ".stop" appears or lifetimeSeconds have passed.
    void startWatchdog(int lifetimeSeconds) const;

private:
    std::string m_path;
    int m_fd;
};

} // namespace helpers
