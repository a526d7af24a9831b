// Support of the gateway's create-process and service tests: the helper programs they start and
// what those report back.
#pragma once

#include "ProcessReport.h"
#include "selftest/ProcessCounts.h"

#include "Common/SmartPtr.h"

#include <string>
#include <utility>
#include <vector>

namespace Common {
class ChildProcess;
}

namespace zerbsvc {
namespace gatewaytest {

// velmo_delayed_listener and velmo_echo_host, as CTest names them, else where this build put them.
std::string delayedListenerPath();
std::string echoHostPath();

// velmo_delayed_listener without a report, listening on 127.0.0.1:port after delay ("never": it
// does not), started as the gateway starts a program; the caller kills and reaps it.
Common::SmartPtr<Common::ChildProcess> startDelayedListener(const std::string& delay, int port);

using Report = helpers::ProcessReport;

// The value of name in the report's environment; "(unset)" when absent.
std::string variable(const Report& report, const std::string& name);

// Waits up to timeoutMs for the report at path; fails the test when none comes.
Report readReport(const std::string& path, int timeoutMs = 10000);
bool fileExists(const std::string& path);

// True when no process, zombie included, has the pid.
bool isGone(int pid);
// Kills a helper that was handed over (left running) and waits until it is gone.
void stopHelper(int pid);

// A socket of the test itself listening on 127.0.0.1:port (0: a port the system picks), bound
// with SO_REUSEADDR when reuseAddress is true, as a started program binds a port the gateway holds.
class LoopbackListener
{
public:
    explicit LoopbackListener(int port, bool reuseAddress = false);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool listening() const { return m_listening; }
    int port() const { return m_port; }
    // Accepts what is queued, without waiting; returns the bytes those connections had carried,
    // and their number in connections.
    std::string drain(int& connections);

private:
    const int m_fd;
    bool m_listening = false;
    int m_port = 0;
};

using selftest::childCount;
using selftest::openDescriptorCount;

// childCount() once no child of this process has ended unreaped: a started program that ended by
// itself is reaped only once what is left of its group has had its grace, so an earlier test's may
// still be there. For a count that later counts are compared with.
int settledChildCount();

// A JSON string literal of text.
std::string quoted(const std::string& text);
// A create-process rule file's text.
std::string createProcessRule(const std::string& expression, const std::vector<std::string>& arguments,
                              const std::vector<std::pair<std::string, std::string>>& environment = {},
                              const std::string& required = std::string());

} // namespace gatewaytest
} // namespace zerbsvc
