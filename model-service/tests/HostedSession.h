// A model host of its own (the helper program that CTest names in VELMO_TEST_MODEL_HOST), and a
// client with a session on it whose project is open: the service as a peer reaches it, over
// 127.0.0.1, in a process whose memory a test can read.
#pragma once

#include "ServiceClient.h"
#include "selftest/PipedProgram.h"

#include "RAPI/rapi.h"

#include "Common/SmartPtr.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace q7svctest {

// The value of an environment variable a suite's CTest entry sets; fails the test without it.
std::string fromEnvironment(const char* name);

// One thread. The destructor drops the session and the client; the host ends with its session or
// is killed with the PipedProgram.
struct HostedSession
{
    // A host with the close time-out given whose engine plug-in is found in pluginDir; the
    // project opens with MaxTransmitSize and the engine command line given (status flags 0). The
    // client offers only encoding, or both when it is empty (ServiceClient).
    HostedSession(int closeTimeout, const std::string& pluginDir, int maxTransmitSize,
                  const std::string& engineOptions = std::string(), const std::string& encoding = std::string());
    ~HostedSession();

    // The host's peak and current resident size (VmHWM, VmRSS of /proc/<pid>/status) in KiB;
    // -1 when it cannot be read.
    long peakKiB() const;
    long residentKiB() const;

    std::unique_ptr<selftest::PipedProgram> host;
    pid_t pid = 0;
    std::unique_ptr<ServiceClient> client;
    Common::SmartPtr<RAPI::ISession> session;
};

} // namespace q7svctest
