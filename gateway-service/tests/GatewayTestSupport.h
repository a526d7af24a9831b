// Support of the gateway's create-process and service tests: the helper programs they start and
// what those report back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zerbsvc {
namespace gatewaytest {

// velmo_delayed_listener and velmo_echo_host, as CTest names them, else where this build put them.
std::string delayedListenerPath();
std::string echoHostPath();

// What a helper wrote with its report (tests/helpers/ProcessReport.h).
struct Report
{
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment; // in environ order
    std::vector<int> descriptors;
    int pid = 0;

    // The value of name in the environment; "(unset)" when absent.
    std::string variable(const std::string& name) const;
};

// Waits up to timeoutMs for the report at path; fails the test when none comes.
Report readReport(const std::string& path, int timeoutMs = 10000);
bool fileExists(const std::string& path);

// True when no process, zombie included, has the pid.
bool isGone(int pid);
// Kills a helper that was handed over (left running) and waits until it is gone.
void stopHelper(int pid);

// The children of this process (zombies included), from /proc.
int childCount();
int openDescriptorCount();

// A JSON string literal of text.
std::string quoted(const std::string& text);
// A create-process rule file's text.
std::string createProcessRule(const std::string& expression, const std::vector<std::string>& arguments,
                              const std::vector<std::pair<std::string, std::string>>& environment = {},
                              const std::string& required = std::string());

} // namespace gatewaytest
} // namespace zerbsvc
