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
    {
        AutoLock guard(m_lock);
        if (!m_hasEnded)
        {
            // Still unreaped (the waiter reaps only under this lock), so the pid cannot have been
            // handed on; the descriptor makes that hold even when the kernel reaps by itself.
            if (m_pidfd >= 0)
                ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
            else
                ::kill(m_pid, SIGKILL);
        }
    }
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

void ChildProcess::reap()
{
    if (hasEnded())
        return;
    // Wait for the end without reaping, so that the pid stays the child's until the lock is held.
    siginfo_t info;
    const idtype_t kind = m_pidfd >= 0 ? static_cast<idtype_t>(P_PIDFD) : P_PID;
    const id_t id = m_pidfd >= 0 ? static_cast<id_t>(m_pidfd) : static_cast<id_t>(m_pid);
    while (::waitid(kind, id, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
    {
    }
    AutoLock guard(m_lock);
    // With SIGCHLD ignored the kernel has reaped it already and this ends with ECHILD.
    while (::waitid(kind, id, &info, WEXITED) < 0 && errno == EINTR)
    {
    }
    m_hasEnded = true;
    if (m_pidfd >= 0)
    {
        ::close(m_pidfd);
        m_pidfd = -1;
    }
    m_ended.Broadcast();
}

} // namespace Common
