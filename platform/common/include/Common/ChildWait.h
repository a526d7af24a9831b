// Waiting for a child of this process's, the one way every part of the kit does it: again when a
// signal handler interrupts the wait. Header only, so that the service runner and the benchmarks,
// which do not link libcommon's internals, wait the same way.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

// Waits on a process descriptor (Linux 5.4); older C libraries lack the name.
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace Common {

// waitid for the child that type and id name, again when a signal handler interrupts the wait.
// Returns waitid's result, with errno set on -1 (ECHILD: no such child of this process's, which is
// also what remains of one the system reaped by itself, SIGCHLD being ignored).
inline int waitForChild(idtype_t type, id_t id, int options, siginfo_t& info)
{
    int result = 0;
    while ((result = ::waitid(type, id, &info, options)) < 0 && errno == EINTR)
    {
    }
    return result;
}

// The same for the child of the process descriptor pidfd.
inline int waitForPidfd(int pidfd, int options, siginfo_t& info)
{
    return waitForChild(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), options, info);
}

// waitpid for the child pid, the way a caller that wants its wait status does. Returns waitpid's
// result, with errno set on -1.
inline pid_t waitForChildStatus(pid_t pid, int& status, int options = 0)
{
    pid_t result = 0;
    while ((result = ::waitpid(pid, &status, options)) < 0 && errno == EINTR)
    {
    }
    return result;
}

} // namespace Common
