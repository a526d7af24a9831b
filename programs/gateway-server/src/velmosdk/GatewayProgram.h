// One run of the gateway: configuration, logging, the service and its runner.
#pragma once

#include "velmosdk/GatewayCommandLine.h"

#include <iosfwd>
#include <string>

namespace velmosdk {

// Static only; the main thread.
class GatewayProgram
{
public:
    // Runs the gateway with the settings until SIGINT or SIGTERM (or, as a daemon, in the detached
    // process; the command returns once the start is decided) and returns the exit code: the
    // runner's, or 1 when the service did not start or the process could not be detached.
    // Failures before the service runs (a refused log file) throw std::runtime_error; a service
    // that did not start is one "error: " line on err. A started gateway writes its warnings on
    // err ("warning: " lines) and, when the log does not go to the console, where each listen URI
    // that left its port to the system listens on out. The warnings of the settings go to the log.
    static int run(const GatewaySettings& settings, std::ostream& out, std::ostream& err);

    // The folder above the one holding this program's executable, from /proc/self/exe with "."
    // and ".." resolved: the root under which bin/ and lib/ lie.
    static std::string serverPath();
};

} // namespace velmosdk
