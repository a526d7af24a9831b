// The start guard: a process that ends the process groups this process holds once this process has
// ended, however it ended (SIGKILL included).
#pragma once

#include "Common/Lock.h"
#include "Common/OwnedThread.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Common {

// The groups of held starts (ProcessFactory::startHeld) sit in a table of places in memory shared
// with the guard. A place is 0 when free, a pid while a start is under way (the system writes the
// new child's pid there as it makes the child), and minus the group's id once the program leads its
// group (hold). The guard reads the table only once this process has ended, or when this object
// goes: then it sends SIGKILL to each start under way and to each group at once, and exits. No
// grace: the guard is not the programs' parent, so no zombie keeps a group's id its own through one
// (StartGuardBody.h). Its body, system calls only, is in StartGuardBody.
//
// The guard is started on the first reserve, by a _Fork of this process whose child forks again
// (_Fork too: no fork handler runs, so no lock of this process's is needed in the children) and
// exits, so that the guard is nobody's child here (none to reap or to count). It leaves this
// process's session, ignores every signal but its own faults, and keeps two descriptors: a
// process descriptor (pidfd) of this process, on which it waits, and its end of a socket pair
// over which it sent this process a pidfd of its own. This process keeps that pidfd and its end
// of the socket; a guard whose pidfd did not arrive sees the socket close and exits, so no guard
// runs that this process cannot follow. When the guard ends while this process runs, the first
// to notice starts a new guard over the same table, under the lock that reserve takes, and reports
// it through the notice (one line): a reserve (every held start) and keepGuarded (every hand-over)
// look at the guard's pidfd without waiting, so no start or hand-over goes ahead of the new guard
// whatever the load, and a thread of this object's ("StartGuardWatch") waits on the pidfd for the
// case when none comes.
//
// The guard's name in ps is "StartGuard" (its command line stays this process's). Its memory is a
// copy of this process's as it was at the fork, shared until either side writes to it.
//
// One process: a process forked from this one (without an exec) starts no held program.
//
// Threads: any. reserve, keepGuarded, release and setNotice take the guard's lock (reserve and
// keepGuarded may start a guard under it); hold and childPidAt take none. Places are indexes into the table, handed out
// by reserve and given back by release; the holder of a place alone writes it.
class StartGuard
{
public:
    // The most processes a 64-bit Linux system runs at once (its largest pid limit, PID_MAX_LIMIT):
    // a place is held for one process of this one's, so the table never runs out. Its pages cost
    // memory only once they are used.
    static const std::size_t kPlaces = 4 * 1024 * 1024;

    // What the replacement of a guard reports: one line, on the thread that noticed the guard's end
    // (a starter's, or the watch's), with no lock held. Must not throw.
    using Notice = void (*)(const std::string& line);

    explicit StartGuard(std::size_t places = kPlaces);
    // Tells the guard to end the groups still held, as at this process's end, and lets it go. In a
    // process forked from the one that made the guard, leaves everything as it is: the guard is not
    // this process's.
    ~StartGuard();
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

    // This process's guard, made on first use, destroyed when the library unloads (after the
    // process's reapers, which give places back until they stop).
    static StartGuard& instance();

    // A free place, empty, with a guard running (started first when none runs). Returns 0, or an
    // error number with no place taken: EAGAIN when every place is taken or the guard could not
    // be followed, else the error of what starting it needed (memory, descriptors, a fork). A guard
    // that has ended is replaced first.
    int reserve(std::size_t& place) EXCLUDES(m_lock);
    // Replaces a guard that has ended, before a held program is handed over: returns once a guard
    // runs (or none could be started, which the notice says). Nothing while nothing is held.
    void keepGuarded() EXCLUDES(m_lock);
    // The program at place leads its own process group now, of id pgid. Any thread, no lock.
    void hold(std::size_t place, pid_t pgid);
    // Empties the place and gives it back.
    void release(std::size_t place) EXCLUDES(m_lock);
    // The place as a pid, for the system to write a new child's pid into as it makes the child
    // (clone's CLONE_PARENT_SETTID), before the child runs. Until hold, the guard ends that process
    // by its pid. The place's holder alone writes it.
    pid_t* childPidAt(std::size_t place);

    // The running guard's process id; 0 when none runs.
    int guardPid() const EXCLUDES(m_lock);
    // Where the watch reports a guard that ended and the one that took its place; null: nowhere.
    void setNotice(Notice notice) EXCLUDES(m_lock);

private:
    // Maps the table, unless it is. Returns an error number.
    int mapTable() REQUIRES(m_lock);
    // Starts a guard over the table and has the watch follow it. Returns an error number.
    int startGuard() REQUIRES(m_lock);
    // Starts a guard when none runs, or replaces one that has ended (line and notice: what to
    // report once the lock is released). Returns an error number.
    int keepGuardRunning(std::string& line, Notice& notice) REQUIRES(m_lock);
    // The running guard has ended: another takes over (line and notice as above).
    int replaceGuard(std::string& line, Notice& notice) REQUIRES(m_lock);
    // Hands out a free place of the mapped table. Returns an error number.
    int takePlace(std::size_t& place) REQUIRES(m_lock);
    // Closes what this process holds of the guard (its pidfd and the socket).
    void forgetGuard() REQUIRES(m_lock);
    // The watch's body: waits for the guard's end, or to be woken, until stopped.
    void watch() EXCLUDES(m_lock);
    // The guard whose pidfd is lostPidfd has ended: another takes over, and the notice says so,
    // unless a start or hand-over has replaced it already.
    void replaceLostGuard(int lostPidfd) EXCLUDES(m_lock);
    void wakeWatch() REQUIRES(m_lock);
    // Places handed out and not given back.
    std::size_t heldCount() const REQUIRES(m_lock);

    mutable LockImpl m_lock;
    const std::size_t m_places;
    // The process that started the guard.
    pid_t m_owner GUARDED_BY(m_lock) = 0;
    // The shared table: [0] the number of places ever handed out (the guard reads no further),
    // then the places. Mapped by the first reserve, under m_lock; then [0] is written under m_lock
    // and each place by its holder alone.
    std::atomic<int32_t>* m_words = nullptr;
    // Places given back, to be handed out again first; its capacity covers every place handed out,
    // so that release never allocates.
    std::vector<std::size_t> m_free GUARDED_BY(m_lock);
    std::size_t m_used GUARDED_BY(m_lock) = 0;
    int m_guardPid GUARDED_BY(m_lock) = 0;
    // The guard's pidfd and this process's end of its socket; -1 when none runs.
    int m_guardPidfd GUARDED_BY(m_lock) = -1;
    int m_channel GUARDED_BY(m_lock) = -1;
    // Wakes the watch (an eventfd), made with the watch.
    int m_wake GUARDED_BY(m_lock) = -1;
    bool m_stopping GUARDED_BY(m_lock) = false;
    Notice m_notice GUARDED_BY(m_lock) = nullptr;
    // Started with the first guard, joined by the destructor; the body reads the fields above under
    // m_lock. A pointer, so that a forked copy of this object can leave it be.
    std::unique_ptr<OwnedThread> m_watch;
};

} // namespace Common
