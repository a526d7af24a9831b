#include "HostedSession.h"

#include <cppunit/TestAssert.h>

#include <cstdlib>
#include <fstream>

namespace q7svctest {

namespace {

long statusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

} // namespace

std::string fromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        CPPUNIT_FAIL(std::string(name) + " names no file: run this suite through its CTest entry");
    return value;
}

HostedSession::HostedSession(int closeTimeout, const std::string& pluginDir, int maxTransmitSize,
                             const std::string& engineOptions, const std::string& encoding)
{
    selftest::PipedProgramSettings settings;
    settings.keepTestError = true;
    settings.environment = {{"LD_LIBRARY_PATH", pluginDir}};
    host.reset(
        new selftest::PipedProgram({fromEnvironment("VELMO_TEST_MODEL_HOST"), std::to_string(closeTimeout)}, settings));
    // The host reports once its service listens: an instrumented program that loads the whole
    // library stack, forks and starts a core. That takes well under a second alone, but 10 to 16 s
    // were seen under a sanitizer on two cores shared with other suites' instrumented programs, so
    // the wait is bounded by a host that never starts, not by how fast one does.
    const int kHostStartMs = 60000;
    std::string line;
    CPPUNIT_ASSERT(host->readLine(line, kHostStartMs));
    CPPUNIT_ASSERT_EQUAL(0u, static_cast<unsigned>(line.find("pid ")));
    pid = static_cast<pid_t>(std::atol(line.c_str() + 4));
    CPPUNIT_ASSERT(host->readLine(line, kHostStartMs));
    CPPUNIT_ASSERT_EQUAL(0u, static_cast<unsigned>(line.find("uri ")));
    client.reset(new ServiceClient(line.substr(4), 10000, encoding));
    session = client->createSession(nullptr);
    RAPI::Status status;
    session->openProject("model", sessionOptions(maxTransmitSize, engineOptions), status);
    CPPUNIT_ASSERT_EQUAL(0, status.flags);
}

HostedSession::~HostedSession()
{
    session = nullptr;
    client.reset();
}

long HostedSession::peakKiB() const
{
    return statusField(pid, "VmHWM");
}

long HostedSession::residentKiB() const
{
    return statusField(pid, "VmRSS");
}

} // namespace q7svctest
