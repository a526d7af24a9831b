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
// with the guards. A place is 0 when free, a pid while a start is under way (the system writes the
// new child's pid there as it makes the child), and minus the group's id once the program leads its
// group (hold). A guard reads the table only once this process has ended, or when this object goes:
// then it sends SIGKILL to each start under way and to each group at once, and exits. No grace: the
// guard is not the programs' parent, so no zombie keeps a group's id its own through one
// (StartGuardBody.h). Its body, system calls only, is in StartGuardBody.
//
// Two guards run over the one table, both started by the first reserve, so that a guard's death
// never leaves the programs unguarded: the other one guards them already, and nothing waits for a
// fork. Both end the table when this process ends, each place signalled once only: a guard claims
// a place (takes its value and leaves 0, in one atomic exchange) before it signals it, and the other
// finds it empty.
//
// A guard is started by a _Fork of this process whose child forks again (_Fork too: no fork handler
// runs, so no lock of this process's is needed in the children) and exits, so that the guard is
// nobody's child here (none to reap or to count). It leaves this process's session, ignores every
// signal but its own faults, and keeps two descriptors: a process descriptor (pidfd) of this
// process, on which it waits, and its end of a socket pair over which it sent this process a pidfd
// of its own. This process keeps that pidfd and its end of the socket; a guard whose pidfd did not
// arrive sees the socket close and exits, so no guard runs that this process cannot follow.
//
// When a guard ends while this process runs, the first to notice reports it through the notice (one
// line, which names the guard left), under the lock that reserve takes: a reserve (every held start)
// and keepGuarded (every hand-over) look at the guards' pidfds without waiting, and a thread of this
// object's ("StartGuardWatch") waits on them for the case when none comes. The watch then starts a
// new second guard, with no lock held during its forks, so no start or hand-over waits for it. Only
// when both have ended does the one that notices start new guards under the lock before it goes on,
// so no start or hand-over goes ahead of a guard whatever the load.
//
// A guard's name in ps is "StartGuard" (its command line stays this process's). Its memory is a
// copy of this process's as it was at the fork, shared until either side writes to it.
//
// One process: a process forked from this one (without an exec) starts no held program.
//
// Threads: any. reserve, keepGuarded, release, guardPids and setNotice take the guard's lock
// (reserve and keepGuarded may start guards under it); hold and childPidAt take none. Places are
// indexes into the table, handed out by reserve and given back by release; the holder of a place
// alone writes it, until a guard claims it once this process has ended or let the guards go.
class StartGuard
{
public:
    // The most processes a 64-bit Linux system runs at once (its largest pid limit, PID_MAX_LIMIT):
    // a place is held for one process of this one's, so the table never runs out. Its pages cost
    // memory only once they are used.
    static const std::size_t kPlaces = 4 * 1024 * 1024;

    // What the end of a guard reports: one line for each, on the thread that noticed it (a
    // starter's, or the watch's), with no lock held. Must not throw.
    using Notice = void (*)(const std::string& line);

    explicit StartGuard(std::size_t places = kPlaces);
    // Tells the guards to end the groups still held, as at this process's end, and lets them go. In a
    // process forked from the one that made the guards, leaves everything as it is: they are not
    // this process's.
    ~StartGuard();
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

    // This process's guard, made on first use, destroyed when the library unloads (after the
    // process's reapers, which give places back until they stop).
    static StartGuard& instance();

    // A free place, empty, with a guard running (both started first when none runs). Returns 0, or
    // an error number with no place taken: EAGAIN when every place is taken or no guard could be
    // followed, else the error of what starting one needed (memory, descriptors, a fork). A guard
    // that has ended is reported first, and its replacement left to the watch while the other runs.
    int reserve(std::size_t& place) EXCLUDES(m_lock);
    // Reports a guard that has ended, before a held program is handed over, and starts new ones when
    // both have: returns once a guard runs (or none could be started, which the notice says).
    // Nothing while nothing is held.
    void keepGuarded() EXCLUDES(m_lock);
    // The program at place leads its own process group now, of id pgid. Any thread, no lock.
    void hold(std::size_t place, pid_t pgid);
    // Empties the place and gives it back.
    void release(std::size_t place) EXCLUDES(m_lock);
    // The place as a pid, for the system to write a new child's pid into as it makes the child
    // (clone's CLONE_PARENT_SETTID), before the child runs. Until hold, the guard ends that process
    // by its pid. The place's holder alone writes it.
    pid_t* childPidAt(std::size_t place);

    // The process ids of the guards running (as far as this process has noticed): two, but for the
    // moments after one has ended and before the watch's new one runs.
    std::vector<int> guardPids() const EXCLUDES(m_lock);
    // Where a guard that ended is reported, with the one that guards now; null: nowhere.
    void setNotice(Notice notice) EXCLUDES(m_lock);

private:
    static const std::size_t kGuards = 2;

    // What this process holds of a guard: its pid and pidfd and this process's end of its socket;
    // 0 and -1 when none runs.
    struct Guard
    {
        int pid = 0;
        int pidfd = -1;
        int channel = -1;
    };

    // Maps the table, unless it is. Returns an error number.
    int mapTable() REQUIRES(m_lock);
    // Starts a guard over the mapped table (no lock needed: it reads m_words and m_places only).
    // Returns an error number, with nothing left running.
    int launchGuard(Guard& guard);
    // Starts the watch, unless it runs. Returns an error number.
    int startWatch() REQUIRES(m_lock);
    // Reports the guards that have ended (lines and notice: what to report once the lock is
    // released), and starts both when none runs. Returns an error number when none runs.
    int keepGuardRunning(std::string (&lines)[kGuards], Notice& notice) REQUIRES(m_lock);
    // Has the watch start a second guard when one alone runs.
    void askForSpare() REQUIRES(m_lock);
    // Forgets the guards that have ended; ended gets their pids (0: still running).
    void forgetEnded(int (&ended)[kGuards]) REQUIRES(m_lock);
    // The guards running.
    std::size_t runningCount() const REQUIRES(m_lock);
    // Hands out a free place of the mapped table. Returns an error number.
    int takePlace(std::size_t& place) REQUIRES(m_lock);
    // Closes what this process holds of the guard.
    static void forgetGuard(Guard& guard);
    // Ends a guard that no place is left for, through its pidfd before its socket closes (which
    // would have it end the table).
    static void dismissGuard(Guard& guard);
    // The watch's body: waits for a guard's end, or to be woken, until stopped.
    void watch() EXCLUDES(m_lock);
    // Reports guards that have ended, and starts a second guard when one alone runs, its forks with
    // no lock held.
    void tendGuards() EXCLUDES(m_lock);
    void wakeWatch() REQUIRES(m_lock);
    // Places handed out and not given back.
    std::size_t heldCount() const REQUIRES(m_lock);

    mutable LockImpl m_lock;
    const std::size_t m_places;
    // The process that mapped the table and started the guards.
    pid_t m_owner GUARDED_BY(m_lock) = 0;
    // The shared table: [0] the number of places ever handed out (the guards read no further),
    // then the places. Mapped by the first reserve, under m_lock, and not moved until the
    // destructor; then [0] is written under m_lock and each place by its holder alone.
    std::atomic<int32_t>* m_words = nullptr;
    // Places given back, to be handed out again first; its capacity covers every place handed out,
    // so that release never allocates.
    std::vector<std::size_t> m_free GUARDED_BY(m_lock);
    std::size_t m_used GUARDED_BY(m_lock) = 0;
    Guard m_guards[kGuards] GUARDED_BY(m_lock);
    // The watch starts a second guard, outside the lock.
    bool m_launching GUARDED_BY(m_lock) = false;
    // Wakes the watch (an eventfd), made with the watch.
    int m_wake GUARDED_BY(m_lock) = -1;
    bool m_stopping GUARDED_BY(m_lock) = false;
    Notice m_notice GUARDED_BY(m_lock) = nullptr;
    // Started with the first guards, joined by the destructor; the body reads the fields above under
    // m_lock. A pointer, so that a forked copy of this object can leave it be.
    std::unique_ptr<OwnedThread> m_watch;
};

} // namespace Common
