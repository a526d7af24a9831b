// A thread that starts programs and reaps them (ChildReaperPool holds the process's reapers).
#pragma once

#include "Common/ChildProcess.h"
#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"

#include <spawn.h>

#include <deque>
#include <map>

namespace Common {

// Starts programs and reaps each one when it ends, for every program started through it on one
// thread ("ChildReaper") that waits on the children's process descriptors (pidfd) with epoll: a
// running child costs a descriptor, no thread. The thread, its epoll set and its wake-up eventfd
// exist only while there is something to start or reap: the first start makes them, and the thread
// closes them and ends once its last child is reaped.
//
// The thread itself starts the children, so a child's parent thread (what PR_SET_PDEATHSIG watches)
// lives at least as long as the child, and a child exists only once someone is there to reap it.
// It waits for its own children only (each by its pidfd, never -1), so children started elsewhere
// in the process keep their status for their owners; and it blocks every signal, so
// process-directed signals stay with the application's threads. A held child (with a place in the
// start guard's table) is started by a clone of the thread's own that the system enters in that
// table before the child runs, with the attributes' signal mask, a session of its own and descriptors
// 0 to 2 only, ProcessFactory's file actions; any other child by the spawn function.
//
// Destruction (of the pool's reapers when the library unloads) wakes the thread and joins it without
// waiting for any child: a child that has ended by then is reaped, one still running is left to run
// (a started program may outlive its starter; once this process is gone, the system reaps it) and
// its ChildProcess never reports an end; a held one ends with its group when its last handle goes.
//
// Threads: spawn from any thread, several at once (they are started one after another); the
// destructor once no spawn is in progress.
class ChildReaper
{
public:
    // How a child is started: posix_spawn's signature. Tests stand in a start that takes its time.
    using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                  char* const[], char* const[]);

    explicit ChildReaper(SpawnFunction spawnFunction = ::posix_spawn);
    virtual ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Starts a program as posix_spawn(path, fileActions, attributes, argv, envp) does, on the
    // reaper's thread, as child (made by the caller, not started before), and watches it from then
    // on; waits for the start, not for the program. Returns 0, or an error number (of the start, or
    // of what watching it needs: a thread, descriptors) with nothing left running. Virtual so that
    // tests can stand in a reaper whose start fails.
    virtual int spawn(const char* path, const posix_spawn_file_actions_t* fileActions,
                      const posix_spawnattr_t* attributes, char* const argv[], char* const envp[],
                      const SmartPtr<ChildProcess>& child) EXCLUDES(m_lock);

private:
    struct Start;
    // The children a run waits for, by pidfd. Touched by the reaper's thread only.
    using Watched = std::map<int, SmartPtr<ChildProcess>>;

    // Starts one program and adds its pidfd to the epoll set. Returns an error number; nothing
    // is left running after an error. On the reaper's thread.
    int spawnAndWatch(const Start& start, int epoll, Watched& watched) const;

    // Makes the descriptors and starts the thread, unless it runs. Returns an error number.
    int startThread() REQUIRES(m_lock);
    // The thread's body: spawns what is queued, reaps what has ended, until idle or stopped.
    void run() EXCLUDES(m_lock);
    // Makes the thread leave epoll_wait and look at the queue and the stop flag.
    void wake() REQUIRES(m_lock);
    // Ends every queued start with error and tells its caller.
    void failStarts(int error) REQUIRES(m_lock);
    void closeDescriptors() REQUIRES(m_lock);

    const SpawnFunction m_spawnFunction;
    LockImpl m_lock;
    ConditionVariable m_startsDone{&m_lock};
    // Starts asked for and not yet taken by the thread; each lives on its caller's stack until done.
    std::deque<Start*> m_starts GUARDED_BY(m_lock);
    int m_epoll GUARDED_BY(m_lock) = -1;
    int m_wakeUp GUARDED_BY(m_lock) = -1;
    // The thread runs and has not decided to end.
    bool m_running GUARDED_BY(m_lock) = false;
    bool m_stopping GUARDED_BY(m_lock) = false;
    // Started by spawn under m_lock (a run that ended when idle is joined there first), joined by
    // the destructor.
    OwnedThread m_thread;
};

} // namespace Common
