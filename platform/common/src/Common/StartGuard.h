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
// A guard is made by a clone that shares this process's memory and descriptors and that makes the
// guard (a copy of this process's memory, shared until either side writes to it) with a process
// descriptor (pidfd) of it and exits: the guard is nobody's child here (none to reap or to count),
// and this process follows it from the moment it exists. The guard takes a command line and a name
// of its own, "StartGuard of <pid>" and "StartGuard", so that whatever looks for this process's
// command line or name (pkill -f, killall) leaves the guards to end what this process held; it
// leaves this process's session, ignores every signal but its own faults, and keeps two
// descriptors: a pidfd of this process, on which it waits, and its end of a socket pair, over which
// it says it is ready (and only then counts as running), answers when asked whether it runs, and is
// let go.
//
// When a guard ends while this process runs, the one that notices closes what is held of it under
// the lock that reserve takes: a reserve (every held start) and guardBeforeHandOver (every
// hand-over) look at the guards' pidfds without waiting, and a thread of this object's
// ("StartGuardWatch") waits on them for the case when none comes. When both have ended, the one
// that notices starts two new guards under that lock before it goes on, so no start or hand-over
// goes ahead of a guard whatever the load; when one has, the watch starts a new second guard with
// no lock held, so nothing waits for it. The watch alone reports an end (the notice, one line for
// each), once the guards are replaced, and names as guarding only a guard that answered over its
// socket since: a guard killed at the same moment (or stopped) answers nothing.
//
// One process: a process forked from this one (without an exec) starts no held program.
//
// Threads: any. reserve, guardBeforeHandOver, release, guardPids and setNotice take the guard's
// lock (reserve and guardBeforeHandOver may start guards under it); hold and childPidAt take none.
// Places are indexes into the table, handed out by reserve and given back by release; the holder of
// a place alone writes it, until a guard claims it once this process has ended or let the guards go.
class StartGuard
{
public:
    // The most processes a 64-bit Linux system runs at once (its largest pid limit, PID_MAX_LIMIT):
    // a place is held for one process of this one's, so the table never runs out. Its pages cost
    // memory only once they are used.
    static const std::size_t kPlaces = 4 * 1024 * 1024;
    // How long a new guard has to say it is ready, and the watch waits for a guard to answer before
    // it reports an end without naming one.
    static constexpr int kAnswerMs = 5000;

    // What the end of a guard reports: one line for each, on the watch's thread, with no lock held.
    // Must not throw.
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
    // an error number with no place taken: EAGAIN when every place is taken, ETIMEDOUT when no guard
    // started said it was ready within kAnswerMs, else the error of what starting a guard needed
    // (memory, descriptors, a process).
    int reserve(std::size_t& place) EXCLUDES(m_lock);
    // Before a held program is handed over: when no guard runs, starts new ones and returns once one
    // does (or none could be started, which the notice says). Nothing while nothing is held.
    void guardBeforeHandOver() EXCLUDES(m_lock);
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
    // Where a guard that ended is reported, with one that guards now; null: nowhere.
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
    // Starts the watch, unless it runs. Returns an error number.
    int startWatch() REQUIRES(m_lock);
    // Hands out a free place of the mapped table. Returns an error number.
    int takePlace(std::size_t& place) REQUIRES(m_lock);
    // Places handed out and not given back.
    std::size_t heldCount() const REQUIRES(m_lock);
    std::size_t runningCount() const REQUIRES(m_lock);

    // Closes what is held of each guard that has ended, and leaves its pid to the watch to report.
    void collectEndedGuards() REQUIRES(m_lock);
    // When no guard runs (the first start, or both have ended), starts two before anything goes on.
    // Returns an error number when none runs then.
    int startGuardsIfNoneRuns() REQUIRES(m_lock);
    // Wakes the watch to start a second guard when one alone runs.
    void askWatchForSecondGuard() REQUIRES(m_lock);
    // Starts a guard over the mapped table (no lock needed: it reads fields set before the first
    // guard and never changed). Returns an error number, with nothing left running.
    int startGuardProcess(Guard& guard);
    // Closes what this process holds of the guard.
    static void closeGuard(Guard& guard);
    // Ends a guard that no slot is left for, or that never said it was ready, through its pidfd
    // before its socket closes (which would have it end the table).
    static void killSurplusGuard(Guard& guard);

    // The watch's body: waits for a guard's end, or to be woken, until stopped.
    void watchGuards() EXCLUDES(m_lock);
    // Starts new guards for those that have ended (a second one with no lock held), then reports.
    void replaceEndedGuards() EXCLUDES(m_lock);
    // The one place that writes the notice: a line for each ended guard, naming a guard that has
    // answered since (asked with no lock held), or why none guards.
    void reportEndedGuards() EXCLUDES(m_lock);
    void wakeWatch() REQUIRES(m_lock);

    mutable LockImpl m_lock;
    const std::size_t m_places;
    // The process that mapped the table and started the guards.
    pid_t m_owner GUARDED_BY(m_lock) = 0;
    // The shared table: [0] the number of places ever handed out (the guards read no further),
    // then the places. Mapped by the first reserve, under m_lock, and not moved until the
    // destructor; then [0] is written under m_lock and each place by its holder alone.
    std::atomic<int32_t>* m_words = nullptr;
    // This process's argument area, which each guard overwrites in its copy: read with the table,
    // before the first guard, and never changed; null when it could not be read.
    char* m_commandLine = nullptr;
    std::size_t m_commandLineSize = 0;
    // Places given back, to be handed out again first; its capacity covers every place handed out,
    // so that release never allocates.
    std::vector<std::size_t> m_free GUARDED_BY(m_lock);
    std::size_t m_used GUARDED_BY(m_lock) = 0;
    Guard m_guards[kGuards] GUARDED_BY(m_lock);
    // Guards that have ended, not reported yet.
    std::vector<int> m_ended GUARDED_BY(m_lock);
    // Why the last try to start guards when none ran failed; 0 once one runs.
    int m_startError GUARDED_BY(m_lock) = 0;
    // Wakes the watch (an eventfd), made with the watch.
    int m_wake GUARDED_BY(m_lock) = -1;
    bool m_stopping GUARDED_BY(m_lock) = false;
    Notice m_notice GUARDED_BY(m_lock) = nullptr;
    // Started with the first guards, joined by the destructor; the body reads the fields above under
    // m_lock. A pointer, so that a forked copy of this object can leave it be.
    std::unique_ptr<OwnedThread> m_watch;
};

} // namespace Common
