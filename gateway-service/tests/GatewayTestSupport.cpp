/*
 * Gives the gateway tests what they need around a started helper program: the path of its
 * executable, the report it wrote, whether its process still exists, and the JSON rule that starts
 * it. A pid taken from readReport can be handed to stopHelper, which kills the process and polls
 * isGone until the pid is free. LoopbackListener plays the socket that already holds a port; its
 * constructor signals failure only through listening(), so check that before using port() or
 * drain().
 */
#include "GatewayTestSupport.h"

#include "zerbsvc/ProcessStartInfo.h"

#include "Common/ChildProcess.h"
#include "Common/ProcessFactory.h"

#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zerbsvc {
namespace gatewaytest {

namespace {

std::string configuredOr(const char* variable, const char* built)
{
    const char* configured = std::getenv(variable);
    // A variable that is set but empty counts as unset and yields the built path.
    return configured && *configured ? configured : built;
}

} // namespace

std::string delayedListenerPath()
{
    return configuredOr("VELMO_DELAYED_LISTENER", VELMO_DELAYED_LISTENER_BUILT);
}

std::string echoHostPath()
{
    return configuredOr("VELMO_ECHO_HOST", VELMO_ECHO_HOST_BUILT);
}

Common::SmartPtr<Common::ChildProcess> startDelayedListener(const std::string& delay, int port)
{
    ProcessStartInfo info;
    for (const std::string& argument : {delayedListenerPath(), std::string("-"), delay, std::to_string(port)})
        info.addArgument(argument);
    return Common::ProcessFactory::startProcess(&info);
}

std::string variable(const Report& report, const std::string& name)
{
    for (const auto& entry : report.environment)
        if (entry.first == name)
            return entry.second;
    return "(unset)";
}

bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

Report readReport(const std::string& path, int timeoutMs)
{
    // A timeout is not judged here; the assertion on the read below fails the test, with the path
    // in its message.
    selftest::waitUntil([&] { return fileExists(path); }, timeoutMs);
    Report report;
    CPPUNIT_ASSERT_MESSAGE("no report from the helper in " + path, helpers::readProcessReport(path, report));
    // stopHelper passes this pid to kill(), where 0 or a negative number would address a whole
    // group of processes.
    CPPUNIT_ASSERT(report.pid > 0);
    return report;
}

// The socket is non-blocking so that the accept loop in drain() ends once the queue is empty
// instead of hanging.
LoopbackListener::LoopbackListener(int port, bool reuseAddress)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
{
    const int on = 1;
    if (reuseAddress && m_fd >= 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each step runs only if the one before it succeeded; after a failure port() stays 0.
    m_listening = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::listen(m_fd, 16) == 0;
    socklen_t length = sizeof(address);
    // For port 0 the system picks a number at bind, so it has to be read back from the socket.
    if (m_listening && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string LoopbackListener::drain(int& connections)
{
    std::string received;
    connections = 0;
    for (int accepted; (accepted = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
    {
        ++connections;
        char buffer[256];
        ssize_t n;
        // On Linux an accepted socket does not inherit the listener's non-blocking flag, so each
        // read asks for it. Bytes that have not arrived yet are left out.
        while ((n = ::recv(accepted, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            received.append(buffer, static_cast<size_t>(n));
        ::close(accepted);
    }
    return received;
}

bool isGone(int pid)
{
    // Signal 0 delivers nothing and only tests for existence. Failure with EPERM still means a
    // process is there, so ESRCH alone counts as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void stopHelper(int pid)
{
    // Still running (a helper lives a minute), so the pid is still the helper's.
    ::kill(pid, SIGKILL);
    // A killed process remains a zombie, and isGone stays false, until it is reaped, so this waits
    // for the reaping too.
    CPPUNIT_ASSERT_MESSAGE("helper " + std::to_string(pid) + " was not reaped",
                           selftest::waitUntil([pid] { return isGone(pid); }, 10000));
}

int settledChildCount()
{
    // The two counts differ while an ended child is unreaped. If they still differ at the timeout,
    // the current count is returned all the same.
    selftest::waitUntil([] { return selftest::liveChildCount() == childCount(); },
                        Common::ChildProcess::kGroupGraceMs + 10000);
    return childCount();
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (static_cast<unsigned char>(c) < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        }
        else
            out += c;
    }
    return out + "\"";
}

std::string createProcessRule(const std::string& expression, const std::vector<std::string>& arguments,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              const std::string& required)
{
    std::string text = "{\"Name\": \"start\", \"Match\": {\"Resource\": " + quoted(expression) +
                       "}, \"Action\": {\"Type\": \"CreateProcess\", \"Options\": {\"Arguments\": [";
    for (size_t i = 0; i < arguments.size(); ++i)
        text += (i ? ", " : "") + quoted(arguments[i]);
    text += "], \"Environment\": [";
    // Each variable becomes a two-element array, so A=1 and B=2 give [["A", "1"], ["B", "2"]] and
    // keep their order.
    for (size_t i = 0; i < environment.size(); ++i)
        text += (i ? ", [" : "[") + quoted(environment[i].first) + ", " + quoted(environment[i].second) + "]";
    text += "]";
    if (!required.empty())
        text += ", \"Requires\": " + quoted(required);
    return text + "}}}";
}

} // namespace gatewaytest
} // namespace zerbsvc
