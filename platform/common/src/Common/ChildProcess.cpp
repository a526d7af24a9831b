#include "Common/ChildProcess.h"

#include "Common/StartGuard.h"
#include "Common/Time.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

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
    {
        AutoLock guard(m_lock);
        // Still held while nobody reaps it any more (the reapers have stopped): its group ends with
        // its starter's hold on it.
        if (m_guardPlace != kNotHeld)
        {
            if (!m_hasEnded && m_pid > 0)
                endGroup();
            releaseGuardPlace();
        }
    }
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

void ChildProcess::started(int pid, int pidfd, bool gone)
{
    AutoLock guard(m_lock);
    m_pid = pid;
    m_pidfd = pidfd;
    m_hasEnded = gone;
    if (m_guardPlace == kNotHeld)
        return;
    if (!gone)
    {
        StartGuard::instance().hold(static_cast<std::size_t>(m_guardPlace), pid);
        return;
    }
    // SIGCHLD is ignored and the system has reaped the child already; what it started may run on.
    endGroup();
    releaseGuardPlace();
}

bool ChildProcess::hasEnded() const
{
    AutoLock guard(m_lock);
    return m_hasEnded;
}

bool ChildProcess::killAndReap(int timeoutMs)
{
    sendKill();
    return waitUntilEnded(timeoutMs);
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

void ChildProcess::letGo()
{
    AutoLock guard(m_lock);
    if (m_guardPlace != kNotHeld)
        releaseGuardPlace();
}

void ChildProcess::sendKill()
{
    AutoLock guard(m_lock);
    if (m_hasEnded)
        return;
    if (m_guardPlace != kNotHeld)
        endGroup();
    // Still unreaped (the reaper reaps only under this lock), so the descriptor still names the
    // child, also when the kernel reaps by itself; and a child that left its group is reached too.
    ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
}

void ChildProcess::endGroup()
{
    // The group's id is the child's pid. While the child is unreaped the system hands that number
    // out neither as a pid nor as a group id, so it names the child's group and no other; the
    // reaper reaps only under this lock, after the last call here (it gives the place back first).
    // With SIGCHLD ignored the system reaps by itself: the number then stays the group's while any
    // process of it lives, and could name another group only if the group had emptied and every
    // other pid had been handed out since, in the moment before the reaper sees the end.
    ::kill(-m_pid, SIGKILL);
}

void ChildProcess::releaseGuardPlace()
{
    StartGuard::instance().release(static_cast<std::size_t>(m_guardPlace));
    m_guardPlace = kNotHeld;
}

bool ChildProcess::reap(bool wait)
{
    if (hasEnded())
        return true;
    // Wait for the end without reaping, so that the pid stays the child's until the lock is held.
    // With SIGCHLD ignored the kernel reaps by itself, and these calls end with ECHILD.
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
    int result = 0;
    while ((result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, flags)) < 0 &&
           errno == EINTR)
    {
    }
    // WNOHANG on a child that still runs: success without a pid.
    if (result == 0 && info.si_pid == 0)
        return false;
    AutoLock guard(m_lock);
    // A held child that ended by itself takes what it started with it, while its pid still names
    // its group.
    if (m_guardPlace != kNotHeld)
    {
        endGroup();
        releaseGuardPlace();
    }
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED) < 0 && errno == EINTR)
    {
    }
    m_hasEnded = true;
    ::close(m_pidfd);
    m_pidfd = -1;
    m_ended.Broadcast();
    return true;
}

} // namespace Common
