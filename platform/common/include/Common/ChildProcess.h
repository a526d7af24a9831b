// A program this process started, for the starter that may have to stop it again.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "common_export.h"

namespace Common {

// Counted; made by ProcessFactory::startProcess or startHeld and shared with the reaper that started
// it, which reaps the child when it ends. A signal sent through it reaches the started program or
// nobody: it goes through a process descriptor (pidfd) taken before the child could be reaped, and
// never once the reaper has reaped it, so a process that later gets the same pid is never hit. (The
// descriptor is what keeps this true when SIGCHLD is ignored and the kernel reaps the child by
// itself.) The descriptor is closed when the child is reaped. A child still running when the reaper
// stops (the library unloads) is reaped no more: it never reports an end.
//
// A held child (startHeld, until letGo) leads a process group of its own, and everything in that
// group ends with it: a kill ends the whole group, the child's own end ends what is left of it
// before the child is reaped, and so does the end of this process (through the start guard) or of
// the last handle of a child that is reaped no more. Where SIGCHLD is ignored the system reaps the
// child by itself, and what is left of its group is ended when the reaper sees the end.
//
// Any thread; the members take the object's own lock, which is never held while waiting for
// anything but the reaper's short reap.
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

    // Sends SIGKILL unless the child has already ended, then waits at most timeoutMs for the
    // reaper to reap it. Returns true when it is reaped.
    bool killAndReap(int timeoutMs);

    // Waits at most timeoutMs for the child to end and be reaped. Returns true when it is.
    bool waitUntilEnded(int timeoutMs);

    // Lets a held child go, as when it is handed over to whom it serves: from then on a kill reaches
    // the child alone, its end ends nothing else, and it outlives this process. Does nothing to a
    // child that was never held, was let go before or has ended.
    void letGo();

private:
    friend class ChildReaper;
    friend class ProcessFactory;

    static const long kNotHeld = -1;

    // Held from its start on, at guardPlace of the start guard's table (StartGuard::reserve).
    explicit ChildProcess(long guardPlace);
    // The place while held, else kNotHeld.
    long guardPlace() const EXCLUDES(m_lock);

    // Called once by the reaper right after the start, before anyone else sees the object.
    // pidfd is -1 only when gone: the child was already reaped.
    void started(int pid, int pidfd, bool gone);
    // Reaps the child under the lock, once it has ended, and closes its descriptor; with wait,
    // first waits for its end. Returns whether it has been reaped. On the reaper's thread only.
    bool reap(bool wait);
    // Sends SIGKILL through the descriptor (and to the group of a held child) unless the child has
    // been reaped.
    void sendKill();
    // SIGKILL to the held child's group.
    void endGroup() REQUIRES(m_lock);
    // Gives the child's place in the start guard's table back: the guard no longer ends its group.
    void releaseGuardPlace() REQUIRES(m_lock);

    mutable LockImpl m_lock;
    ConditionVariable m_ended{&m_lock};
    // Set by started before anyone else sees the object, then only read.
    int m_pid = 0;
    // Set by started; closed and set to -1 by reap (on the reaper's thread) under the lock.
    int m_pidfd = -1;
    bool m_hasEnded GUARDED_BY(m_lock) = false;
    // The child's place in the start guard's table while it is held, else kNotHeld.
    long m_guardPlace GUARDED_BY(m_lock) = kNotHeld;
};

} // namespace Common
