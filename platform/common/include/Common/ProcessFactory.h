// Starting other programs.
#pragma once

#include "Common/SmartPtr.h"
#include "common_export.h"

#include <string>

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
    //  - The program begins as a shell starts one: descriptors 0, 1 and 2 of this process and no
    //    other, every signal at its default disposition (none ignored, whatever this process
    //    ignores), an empty signal mask, and no handler of this process ever run in the child, also
    //    for a signal sent to it before its exec. It leads a session of its own, and so a process
    //    group of its own and no controlling terminal: it competes for the processors as a program
    //    of its own, not as a part of this process's session (autogroup), and a terminal's signals
    //    to this process's group do not reach it.
    //  - Throws std::runtime_error, naming the path and giving the system's text (strerror), when
    //    the program cannot be started; nothing is left running then.
    //  - The child is started and, when it ends, reaped by one of the process's reaper threads
    //    (at most 8, so that starts run side by side), so it never lingers as a zombie; a running
    //    child costs its reaper a process descriptor, no thread of its own. A reaper runs only while
    //    it has children and ends when the library unloads; children still running then are left
    //    to run. Children started elsewhere are never waited for, and SIGCHLD is left as it is. Its
    //    exit status is not kept. Any thread.
    static int createProcess(IProcessStartInfo* info);

    // The same start, handing back the started child so that the caller can stop it again (see
    // ChildProcess). Never null.
    static SmartPtr<ChildProcess> startProcess(IProcessStartInfo* info);

    // The same start, held: the program leads a process group of its own (its pid is the group's
    // id), which lives as long as the program. A kill through the child ends the whole group; when
    // the program ends otherwise, what is left of the group gets SIGTERM, and SIGKILL after
    // ChildProcess::kGroupGraceMs. When this process ends, by whatever means, SIGKILL included, a
    // process of this one's, the start guard, ends every group still held the same way
    // (StartGuard.h); the program itself also gets SIGKILL from the system then (its parent-death
    // signal), for when the guards are killed with this process. A process that leaves the group
    // (setsid, setpgid) is out of reach. Throws as startProcess does, also when the guard cannot be
    // started.
    static SmartPtr<ChildProcess> startHeld(IProcessStartInfo* info);

    // Called before a held program is handed over to its user: a start guard that has ended is
    // replaced first (the notice says so), so that what is handed over stays guarded. Any thread.
    static void keepHeldGuarded();

    // Sets SIGCHLD back to its default disposition when this process's parent left it ignored (a
    // supervisor's, say), and clears its SA_NOCLDWAIT, so that no child of this process is reaped by
    // the system behind its back. Every other signal keeps what the parent chose: one left ignored
    // (nohup's SIGHUP) stays ignored. For main, before any thread runs; a handler is left as it is.
    static void restoreDefaultChildSignal();

    // Tries what held starts need of the system: process descriptors (pidfd_open,
    // pidfd_send_signal, and waitid on one). Throws std::runtime_error "<call>: <system's text>"
    // for the first that fails (a kernel before 5.4, or a container's profile that refuses them).
    // Any thread.
    static void checkHeldStarts();

    // Where the library reports what it does for the held starts by itself, one line each: the
    // start guard ended while this process ran and another took its place (or none could be
    // started). Called on a thread of the library's with none of its locks held; must not throw.
    // Null: nothing is reported. Any thread.
    using Notice = void (*)(const std::string& line);
    static void setNotice(Notice notice);
};

} // namespace Common
