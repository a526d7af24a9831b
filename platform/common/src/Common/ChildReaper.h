// A thread that starts programs and reaps them (ChildReaperPool holds the process's reapers).
#pragma once

#include "Common/ChildProcess.h"
#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"

#include <cstdint>
#include <deque>
#include <map>

namespace Common {

// Starts programs and reaps each one when it ends, for every program started through it on one
// thread ("ChildReaper") that waits on the children's process descriptors (pidfd) with epoll: a
// running child costs a descriptor, no thread. The thread, its epoll set and its wake-up eventfd
// exist only while there is something to start, reap or end: the first start makes them, and the
// thread closes them and ends once its last child is reaped.
//
// The thread itself starts the children, so a child's parent thread lives at least as long as the
// child, and a child exists only once someone is there to reap it. It waits for its own children
// only (each by its pidfd, never -1), and it blocks every signal, so process-directed signals stay
// with the application's threads. A held child (ProcessFactory::startHeld) gets SIGKILL from the
// system when that thread ends (the parent-death signal, set before its exec): when this process
// ends, however it ends, or its reapers stop, so that its leader ends then even where nothing else
// is left to end it; a child that is not held may outlive this process.
//
// Every program is started alike: by a clone of the thread that shares this process's memory until
// the program's exec (the thread waits meanwhile), as posix_spawn's does. The child starts with
// every signal blocked, runs no handler and no code of a sanitizer's, and makes system calls only:
// it leads a session (and so a process group) of its own, sets every signal's disposition to the
// default, closes every descriptor from 3 up, empties its signal mask and runs the program, as a
// shell starts one. A signal sent to it before the exec is held until its disposition is the
// default and then acts as it would on the program (SIGTERM ends it). The system writes the child's
// pid into a place as it makes the child, before the child runs: a held child's place in the start
// guard's table (StartGuard), so that a starter killed during a start leaves no program behind. Its
// reaper reaps it (see ChildProcess for a held child's group, whose end the thread times), unless
// SIGCHLD is ignored and the system does: then nothing of it is signalled by its ids.
//
// Destruction (of the pool's reapers when the library unloads) wakes the thread and joins it without
// waiting for any child: a child that has ended by then is reaped (a held one's group killed), one
// still running is left to run (a started program may outlive its starter; once this process is
// gone, the system reaps it), but for a held one, which the thread's end kills (the start guard ends
// the rest of its group), and its ChildProcess never reports an end.
//
// Threads: start from any thread, several at once (they are started one after another); the
// destructor once no start is in progress.
class ChildReaper
{
public:
    // The program of a start: its exact path, and null-terminated argument and environment vectors.
    struct Program
    {
        const char* path;
        char* const* argv;
        char* const* envp;
    };

    // Hooks of the tests, on the path of every start; none when value-initialised (StartHooks()).
    struct StartHooks
    {
        // On the reaper's thread, just before the child is made, with what the start needs made
        // already: it may throw, as making that does when memory runs out, and the start passes the
        // exception on to its caller, with nothing started.
        void (*beforeStart)(const ChildReaper& reaper);
        // In the child, first of all, with every signal blocked. It runs in the memory of the
        // reaper's thread and on a small stack while that thread waits: system calls only, built
        // without instrumentation (COMMON_RAW_CODE).
        void (*inChild)();
        // When set, the child closes its descriptors as on a system without close_range, and
        // writes here (in the memory it shares with this process until its exec) how many close
        // calls that took.
        long* closesWithoutCloseRange;
    };

    explicit ChildReaper(const StartHooks& hooks = StartHooks());
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Starts program on the reaper's thread as child (made by the caller, not started before) and
    // watches it from then on; waits for the start (the program's exec), not for the program.
    // Returns 0, or an error number (of the exec, or of what starting and watching it needs: a
    // thread, descriptors, a process) with nothing left running. What the start throws (memory) is
    // thrown here, with nothing left running.
    int start(const Program& program, const SmartPtr<ChildProcess>& child) EXCLUDES(m_lock);

private:
    struct Start;
    // The children a run waits for, by pidfd, and the held ones whose group's grace runs, by when
    // it ends (steady clock, milliseconds): one node type, so that a child moves from one to the
    // other without allocating. Touched by the reaper's thread only.
    using Watched = std::map<int64_t, SmartPtr<ChildProcess>>;
    using Ending = std::multimap<int64_t, SmartPtr<ChildProcess>>;

    // Starts one program and adds its pidfd to the epoll set. Returns an error number, or throws;
    // nothing is left running then. On the reaper's thread.
    int startAndWatch(const Start& start, int epoll, Watched& watched) const;

    // Makes the descriptors and starts the thread, unless it runs. Returns an error number.
    int startThread() REQUIRES(m_lock);
    // The thread's body: starts what is queued, reaps what has ended, until idle or stopped.
    void run() EXCLUDES(m_lock);
    // Makes the thread leave epoll_wait and look at the queue and the stop flag.
    void wake() REQUIRES(m_lock);
    // Ends every queued start with error and tells its caller.
    void failStarts(int error) REQUIRES(m_lock);
    void closeDescriptors() REQUIRES(m_lock);

    const StartHooks m_hooks;
    LockImpl m_lock;
    ConditionVariable m_startsDone{&m_lock};
    // Starts asked for and not yet taken by the thread; each lives on its caller's stack until done.
    std::deque<Start*> m_starts GUARDED_BY(m_lock);
    int m_epoll GUARDED_BY(m_lock) = -1;
    int m_wakeUp GUARDED_BY(m_lock) = -1;
    // The thread runs and has not decided to end.
    bool m_running GUARDED_BY(m_lock) = false;
    bool m_stopping GUARDED_BY(m_lock) = false;
    // Started by start under m_lock (a run that ended when idle is joined there first), joined by
    // the destructor.
    OwnedThread m_thread;
};

} // namespace Common
