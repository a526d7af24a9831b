// A program this process started, for the starter that may have to stop it again.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "common_export.h"

namespace Common {

// Counted; made by ProcessFactory::startProcess and shared with the child's waiter, which reaps the
// child when it ends. A signal sent through it reaches the started program or nobody: it goes
// through a process descriptor (pidfd) taken before the child could be reaped, and never once the
// waiter has reaped it, so a process that later gets the same pid is never hit. (The descriptor is
// what keeps this true when SIGCHLD is ignored and the kernel reaps the child by itself.)
//
// Any thread; the members take the object's own lock, which is never held while waiting for
// anything but the waiter's short reap.
class COMMON_EXPORT ChildProcess : public virtual IRefCnt
{
public:
    ChildProcess();
    ~ChildProcess() override;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The pid it was started with. Only meaningful while hasEnded() is false: afterwards the
    // system may hand the number to another process.
    int pid() const { return m_pid; }

    // True once the child has ended and been reaped.
    bool hasEnded() const;

    // Sends SIGKILL unless the child has already ended, then waits at most timeoutMs for its
    // waiter to reap it. Returns true when it is reaped.
    bool killAndReap(int timeoutMs);

    // Waits at most timeoutMs for the child to end and be reaped. Returns true when it is.
    bool waitUntilEnded(int timeoutMs);

private:
    friend class ProcessFactory;

    // Called once by the waiter right after the start, before anyone else sees the object.
    // pidfd is -1 when none could be had; gone tells that the child was already reaped.
    void started(int pid, int pidfd, bool gone);
    // Called once by the waiter after started: waits for the child's end and reaps it under the
    // lock.
    void reap();

    mutable LockImpl m_lock;
    ConditionVariable m_ended{&m_lock};
    // Set by started before anyone else sees the object, then only read.
    int m_pid = 0;
    int m_pidfd = -1;
    bool m_hasEnded GUARDED_BY(m_lock) = false;
};

} // namespace Common
