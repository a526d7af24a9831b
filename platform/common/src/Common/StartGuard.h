// The start guard: a process that ends the process groups this process holds once this process has
// ended, however it ended (SIGKILL included).
#pragma once

#include "Common/Lock.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Common {

// The groups of held starts (ProcessFactory::startHeld) sit in a table of places in memory shared
// with the guard, each place a group id or 0. The guard is started on the first reserve, by a fork
// of this process whose child forks again and exits, so that the guard is nobody's child here (none
// to reap or to count): it leaves this process's session, ignores every signal but its own faults,
// keeps no descriptor but a process descriptor (pidfd) of this process, and waits on it. Once this
// process has ended it sends SIGKILL to every group still in the table and exits. This process keeps
// no descriptor for the guard: it knows it by process id and start time, and a reserve that finds it
// gone (killed by someone) starts another one over the same table, so the groups still held are
// guarded again from then on.
//
// The guard's name in ps is "StartGuard" (its command line stays this process's). Its memory is a
// copy of this process's as it was at the fork, shared until either side writes to it.
//
// Threads: any. reserve and release take the guard's lock (reserve may start the guard under it);
// hold takes none. Places are indexes into the table, handed out by reserve and given back by
// release; the holder of a place alone writes it.
class StartGuard
{
public:
    static const std::size_t kPlaces = 4096;

    explicit StartGuard(std::size_t places = kPlaces);
    // Ends the groups still held and the guard. REQUIRES: no place is written meanwhile.
    ~StartGuard();
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

    // This process's guard, made on first use, destroyed when the library unloads (after the
    // process's reapers, which give places back until they stop).
    static StartGuard& instance();

    // A free place, empty, with a guard running (started first when none runs). Returns 0, or an
    // error number with no place taken: EAGAIN when every place is taken or the guard did not
    // start, else the error of what starting it needed (memory, descriptors, a fork).
    int reserve(std::size_t& place) EXCLUDES(m_lock);
    // The group to end when this process ends: pgid, or 0 for none. Any thread, no lock.
    void hold(std::size_t place, int pgid);
    // Empties the place and gives it back.
    void release(std::size_t place) EXCLUDES(m_lock);
    // The place as a pid, for the system to write a new child's pid into as it makes the child
    // (clone's CLONE_PARENT_SETTID), before the child runs. Until the child has made its group, the
    // guard ends it by its pid. The place's holder alone writes it.
    pid_t* childPidAt(std::size_t place);

    // The running guard's process id; 0 when none was started or the last one is known to be gone.
    int guardPid() const EXCLUDES(m_lock);

private:
    // Whether the guard started last still runs; forgets it when not.
    bool guardRuns() REQUIRES(m_lock);
    // Starts a guard over the table. Returns an error number.
    int startGuard() REQUIRES(m_lock);

    mutable LockImpl m_lock;
    const std::size_t m_places;
    // The shared table: mapped and its places freed by the first reserve, under m_lock, before any
    // place is handed out; then only its places' holders write it.
    std::atomic<int32_t>* m_table = nullptr;
    std::vector<std::size_t> m_free GUARDED_BY(m_lock);
    int m_guardPid GUARDED_BY(m_lock) = 0;
    // Of the guard, in clock ticks since boot (/proc/<pid>/stat): with the pid, it tells the guard
    // from a later process that got the same pid.
    unsigned long long m_guardStart GUARDED_BY(m_lock) = 0;
};

} // namespace Common
