#pragma once

#include "runkel/OtherFile.h"
#include "runkel_export.h"

#include <vector>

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

    // Runs the service as runConsole does in a detached process, and returns
    // to the calling process only once the start is decided. The calling
    // process forks (call it before any thread exists) and waits, copying the
    // detached process's standard output and error to its own, until
    // initInstance has returned: it then exits with 0 when the service runs,
    // else, once the detached process has ended after its run returned or
    // threw, with that process's exit status (see below for any other end). A
    // SIGINT or SIGTERM to it meanwhile abandons the start: it kills the
    // detached process, writes one "error: " line saying so and exits with 1.
    // The detached process has a session of its own, keeps the working folder
    // and has its standard streams at the null device from its service's
    // start on.
    //
    // The pid file belongs to the run that holds its lock: before forking, the
    // calling process opens `pidFile`, only as a regular file reached without
    // a symbolic link, and locks it without waiting; the detached process
    // keeps the lock for its life and writes its process id into the file once
    // initInstance returned true. A pid file locked by another run is one
    // "error: " line on standard error naming it and that run's process id (or
    // saying that it is still starting, or that the lock's holder is no daemon
    // of this program), and -1 without forking or touching `service`; one left
    // by a run that ended without removing it is taken over. A pid file that is
    // one of `otherFiles` (the same file by any path or link) or holds anything
    // but a process id (digits and a line end) is never written, emptied or
    // removed: one "error: " line naming it, and -1 as for a held one. A pid
    // file that cannot be used is one "warning: " line naming it, and the run
    // goes on without it. The file is removed when the run ends, also by an
    // exception, while the run still holds it, its path leads to it and it
    // holds nothing or the run's id.
    //
    // The detached process's end before its start is decided (a signal, a
    // crash, an exit from inside the service) is one "error: " line naming its
    // id and how it ended, and the calling process exits with 1, removing the
    // pid file as a run's end does. Returns, in the detached process, the
    // run's result; -1 in the calling process when it cannot fork (the error
    // is printed to standard error with the prefix "daemon").
    static int runDaemon(IService* service, const char* pidFile, const std::vector<OtherFile>& otherFiles = {});
};

} // namespace runkel
