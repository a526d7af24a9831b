#include "Common/ChildProcess.h"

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

ChildProcess::~ChildProcess()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

void ChildProcess::started(int pid, int pidfd, bool gone)
{
    AutoLock guard(m_lock);
    m_pid = pid;
    m_pidfd = pidfd;
    m_hasEnded = gone;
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

void ChildProcess::sendKill()
{
    AutoLock guard(m_lock);
    // Still unreaped (the reaper reaps only under this lock), so the descriptor still names the
    // child, also when the kernel reaps by itself.
    if (!m_hasEnded)
        ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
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
