#pragma once

#include "runkel/Descriptor.h"

namespace runkel {

class PidFile;

// The start of a daemon run, which the command that asked for it waits for.
//
// The constructor forks. The calling process stays until the start is
// decided: meanwhile it copies the child's standard output and error to its
// own, and then it exits (never returning from the constructor): with 0 once
// the child called reportStarted; once the child has ended after its object
// was destroyed unreported (a failed start, which the child explains itself),
// with the child's exit status; once the child has ended any other way (a
// signal, a crash, an exit from deep inside), with 1 and one "error: " line
// on standard error naming the child's id and how it ended. The child is the
// parent's own, held unreaped until the parent's wait has seen its end, so
// its id names no other process meanwhile. A SIGINT or SIGTERM to the parent
// before then abandons the start: it kills the child, says so in one
// "error: " line on standard error and exits with 1. Whenever the parent
// exits without a started child, it removes the pid file (which it holds with
// the child) as the child's own end would have. The child returns from the
// constructor detached: a session of its own, standard input at the null
// device, the working folder kept, the caller's signal mask, its standard
// output and error leading to the waiting parent until reportStarted.
//
// Fork before any thread exists: only the forking thread lives on in the
// child. One object per process; the child's thread that made it calls
// reportStarted.
class DaemonStart
{
public:
    // `pidFile`, the run's, is borrowed by the waiting parent only. Throws
    // std::system_error, with nothing forked, when a pipe, the signal
    // descriptor or the fork cannot be made.
    explicit DaemonStart(PidFile& pidFile);
    // A start not reported by then has failed: tells the parent so, which
    // then waits for the child's exit and takes its status.
    ~DaemonStart();
    DaemonStart(const DaemonStart&) = delete;
    DaemonStart& operator=(const DaemonStart&) = delete;

    // Tells the parent that the service runs (the parent exits with 0 and
    // takes what was written before this along), then sends standard output
    // and error to the null device. Does nothing after the first call.
    void reportStarted();

private:
    Descriptor m_verdict;    // the pipe's write end in the child; none once reported
    Descriptor m_nullDevice; // open for the whole run, so that the report cannot fail
};

} // namespace runkel
