// Starting other programs.
#pragma once

#include "Common/SmartPtr.h"
#include "common_export.h"

namespace Common {

class ChildProcess;
class IProcessStartInfo;

class COMMON_EXPORT ProcessFactory
{
public:
    // Starts the program described by info and returns its process id without waiting for it.
    //  - No shell and no PATH search: argument 0 is the program's exact path (relative to the
    //    working directory unless absolute) and is also handed to it as argv[0].
    //  - Environment: this process's environment when info->getMergeEnvironment() is true, else
    //    empty; then each listed variable applied in order (prepend, set or append, see EnvMap).
    //  - The program gets descriptors 0, 1 and 2 of this process and no other, and the calling
    //    thread's signal mask. It leads a session of its own, and so a process group of its own
    //    and no controlling terminal: it competes for the processors as a program of its own,
    //    not as a part of this process's session (autogroup), and a terminal's signals to this
    //    process's group do not reach it.
    //  - Throws std::runtime_error, naming the path and giving the system's text (strerror), when
    //    the program cannot be started; nothing is left running then.
    //  - The child is started and, when it ends, reaped by one of the process's reaper threads
    //    (at most 8, so that starts run side by side), so it never lingers as a zombie; a running
    //    child costs its reaper a process descriptor, no thread of its own. A reaper runs only while
    //    it has children and ends when the library unloads; children still running then are left
    //    to run. Children started elsewhere are
    //    never waited for, and SIGCHLD is left as it is. Its exit status is not kept. Any thread.
    static int createProcess(IProcessStartInfo* info);

    // The same start, handing back the started child so that the caller can stop it again (see
    // ChildProcess). Never null.
    static SmartPtr<ChildProcess> startProcess(IProcessStartInfo* info);

    // The same start, held: the program leads a process group of its own (its pid is the group's
    // id), and until ChildProcess::letGo everything in that group ends with it and with this
    // process: when the child is killed, when it ends by itself, and when this process ends, by
    // whatever means, SIGKILL included (a process of this one's, the start guard, ends the groups
    // still held then; StartGuard.h). At most 4,096 programs are held at once. Throws as
    // startProcess does, also when that many are held or the guard cannot be started.
    static SmartPtr<ChildProcess> startHeld(IProcessStartInfo* info);
};

} // namespace Common
