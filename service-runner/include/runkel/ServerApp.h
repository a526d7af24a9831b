#pragma once

#include "runkel_export.h"

namespace runkel {

class IService;

// Runs one service on the calling thread until SIGINT or SIGTERM arrives or the
// service calls IServiceControl::terminate. At most one run is active per
// process.
//
// A run installs one handler for SIGINT and SIGTERM with sigaction and leaves
// it installed: either signal while no run is active is ignored. Other signals
// keep their dispositions.
class RUNKEL_EXPORT ServerApp
{
public:
    // Blocks for the whole run and returns the exit code of the last stop
    // request (0 for SIGINT or SIGTERM, and 0 when initInstance returned false); -1 at
    // once, without touching `service`, when a run is already active. An
    // exception from the service ends the run and passes on to the caller; a
    // later run works as usual.
    static int runConsole(IService* service);

    // Detaches the process with daemon(1, 0) (the calling process exits there
    // and the run goes on in the detached one), writes its process id to
    // `pidFile` and runs the service as runConsole does. The pid file is
    // written only as a regular file reached without a symbolic link; one that
    // cannot be written is skipped and the run goes on. A pid file that was
    // written is removed when the run ends, also by an exception. Returns the
    // run's result, or -1 when daemon fails (the error is printed to standard
    // error with the prefix "daemon").
    static int runDaemon(IService* service, const char* pidFile);
};

} // namespace runkel
