#include "Common/ChildProcess.h"

#include "Common/ChildWait.h"
#include "Common/StartGuard.h"
#include "Common/Time.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Common {

ChildProcess::ChildProcess() = default;

ChildProcess::ChildProcess(long guardPlace) : m_guardPlace(guardPlace) {}

long ChildProcess::guardPlace() const
{
    AutoLock guard(m_lock);
    return m_guardPlace;
}

ChildProcess::~ChildProcess()
{
    AutoLock guard(m_lock);
    // A held child that never started gives its place back. One that runs while nobody reaps it any
    // more (the reapers have stopped) keeps it: the start guard ends its group with this process.
    if (m_guardPlace != kNotHeld && m_pid == 0)
        StartGuard::instance().release(static_cast<std::size_t>(m_guardPlace));
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

void ChildProcess::started(int pid, int pidfd)
{
    AutoLock guard(m_lock);
    m_pid = pid;
    m_pidfd = pidfd;
    // The child has run its program, so it leads its group by now (unless the system has reaped it
    // already: its place is given back at once then).
    if (m_guardPlace != kNotHeld && pidfd >= 0)
        StartGuard::instance().hold(static_cast<std::size_t>(m_guardPlace), pid);
}

bool ChildProcess::hasEnded() const
{
    AutoLock guard(m_lock);
    return m_hasEnded;
}

ChildProcess::Killed ChildProcess::killAndReap(int timeoutMs)
{
    if (!sendKill())
        return Killed::Refused;
    return waitUntilEnded(timeoutMs) ? Killed::Ended : Killed::Running;
}

bool ChildProcess::waitUntilEnded(int timeoutMs)
{
    const Time deadline = Time::Now() + TimeDelta::FromMilliseconds(timeoutMs);
    AutoLock guard(m_lock);
    while (!m_hasEnded)
    {
        if (m_ended.WaitForTimeout(deadline))
            break;
    }
    return m_hasEnded;
}

bool ChildProcess::sendKill()
{
    AutoLock guard(m_lock);
    if (m_reaped || m_pid == 0)
        return true;
    // A held child whose group has its grace: the kill ends the grace, and the child is reaped now
    // (its reaper finds it reaped when the grace would have ended).
    if (m_hasEnded)
    {
        finishLocked();
        return true;
    }
    // Reaches a child whatever group it is in. Not waited for: the system may refuse it (a program
    // that changed its user), and then only the program's own end comes, which its reaper sees.
    const bool refused =
        m_pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0 && errno == EPERM;
    m_killed = true;
    // The group by its id only once the child shows as unreaped after its end; until then its reaper
    // ends the group as soon as it sees that end (ended).
    if (m_guardPlace != kNotHeld && leaderHeldLocked(false))
        ::kill(-m_pid, SIGKILL);
    return !refused;
}

int ChildProcess::ended()
{
    AutoLock guard(m_lock);
    if (m_guardPlace != kNotHeld && !m_killed && !m_reaped && leaderHeldLocked(false))
    {
        // What the program started may have something to finish: it gets the grace that a service
        // manager gives, while the unreaped child keeps the group's id from being handed out again.
        ::kill(-m_pid, SIGTERM);
        m_hasEnded = true;
        m_ended.Broadcast();
        return kGroupGraceMs;
    }
    // A killed child's group is ended at once, by the last signal before the reap.
    finishLocked();
    return 0;
}

void ChildProcess::finish()
{
    AutoLock guard(m_lock);
    finishLocked();
}

bool ChildProcess::leaderHeldLocked(bool untilEnded)
{
    if (m_leaderHeld || m_pidfd < 0 || m_reaped)
        return m_leaderHeld;
    siginfo_t info{};
    m_leaderHeld =
        waitForPidfd(m_pidfd, WEXITED | WNOWAIT | (untilEnded ? 0 : WNOHANG), info) == 0 && info.si_pid == m_pid;
    return m_leaderHeld;
}

void ChildProcess::finishLocked()
{
    if (m_reaped)
        return;
    // The last signal to the group, sent while the child, ended and unreaped, keeps its id.
    if (leaderHeldLocked(true) && m_guardPlace != kNotHeld)
        ::kill(-m_pid, SIGKILL);
    // Out of the guard's table before the pid is given up.
    if (m_guardPlace != kNotHeld)
    {
        StartGuard::instance().release(static_cast<std::size_t>(m_guardPlace));
        m_guardPlace = kNotHeld;
    }
    if (m_pidfd >= 0)
    {
        siginfo_t info{};
        waitForPidfd(m_pidfd, WEXITED, info);
        ::close(m_pidfd);
    }
    m_pidfd = -1;
    m_reaped = true;
    m_hasEnded = true;
    m_ended.Broadcast();
}

} // namespace Common
