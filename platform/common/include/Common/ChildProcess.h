// A program this process started, for the starter that may have to stop it again.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "common_export.h"

namespace Common {

// Counted; made by ProcessFactory::startProcess or startHeld and shared with the reaper that started
// it, which reaps the child when it ends. A signal sent through it reaches the started program (or
// its group) or nobody: it goes through a process descriptor (pidfd) taken before the child could
// be reaped, and never once the reaper has reaped it, so a process that later gets the same pid is
// never hit. A child still running when the reaper stops (the library unloads) is reaped no more:
// it never reports an end.
//
// A held child (startHeld) leads a process group of its own, of the child's pid, which lives as
// long as the child: when the child is killed through this object, SIGKILL ends the whole group at
// once; when the child ends otherwise (by itself, or by a signal from elsewhere), what is left of
// its group gets SIGTERM at once and SIGKILL kGroupGraceMs later, and only then is the child reaped
// (its pid, and so the group's id, stays its own meanwhile) and its place in the start guard's table
// given back. Until then the start guard ends the group when this process ends, however it ends.
// The group is signalled by its id only once the child has shown itself ended and unreaped (a wait
// that leaves it waitable, WNOWAIT): a zombie that only its reaper reaps, under this object's lock,
// keeps the id from being handed out again, so no other group can be hit. (A kill through this
// object sends SIGKILL to the child through its descriptor and returns: its reaper sends SIGKILL to
// the group as soon as the child is such a zombie, with no grace. A kill is never waited for, since
// the system may refuse it, to a program that changed its user: such a child runs on until it ends
// by itself, and its group then ends at once.) Where SIGCHLD is ignored (or has SA_NOCLDWAIT) the
// system reaps the child by itself and nothing holds the id: the group is then never signalled by it
// (the programs' main sets SIGCHLD back to its default: ProcessFactory::restoreDefaultChildSignal).
//
// Any thread; the members take the object's own lock, which is never held while waiting for
// anything but the reap of a child that has ended.
class COMMON_EXPORT ChildProcess : public virtual IRefCnt
{
public:
    // What is left of a held child's group has this long between SIGTERM and SIGKILL.
    static const int kGroupGraceMs = 2000;

    ChildProcess();
    ~ChildProcess() override;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The pid it was started with. Only meaningful while hasEnded() is false: afterwards the
    // system may hand the number to another process.
    int pid() const { return m_pid; }

    // True once the child has ended and its reaper has seen it (a held child's group may still be
    // ending then, with the child unreaped).
    bool hasEnded() const;

    // What became of a kill.
    enum class Killed
    {
        Ended,   // the child has ended (and its reaper has seen it)
        Running, // not within the time given
        Refused  // the system refused the kill (a program that changed its user): not waited for
    };
    // Sends SIGKILL, to the whole group of a held child, unless the child has been reaped, then
    // waits at most timeoutMs for the reaper to see its end, unless the system refused the kill.
    // A child that was killed through here is reaped as soon as it has ended, its group with no
    // grace (a held child whose group had its grace, at once: the kill ends the grace); one whose
    // kill was refused runs on until it ends by itself.
    Killed killAndReap(int timeoutMs);

    // Waits at most timeoutMs for the child to end. Returns true when it has.
    bool waitUntilEnded(int timeoutMs);

private:
    friend class ChildReaper;
    friend class ProcessFactory;

    static const long kNotHeld = -1;

    // Held from its start on, at guardPlace of the start guard's table (StartGuard::reserve).
    explicit ChildProcess(long guardPlace);
    // The place while held, else kNotHeld.
    long guardPlace() const EXCLUDES(m_lock);

    // Called once by the reaper right after the start, before anyone else sees the object.
    void started(int pid, int pidfd) EXCLUDES(m_lock);
    // Called by the reaper once the child has ended. Returns the milliseconds after which finish
    // is due (a held child's group got SIGTERM), or 0 when the child has been reaped already.
    int ended() EXCLUDES(m_lock);
    // Ends what is left of a held child's group, reaps the child once it has ended (waiting for
    // that) and gives its place back; nothing when it was reaped before.
    void finish() EXCLUDES(m_lock);
    // Sends SIGKILL through the descriptor (and to the group of a held child, once its child has
    // ended) unless the child has been reaped, without waiting; finishes a held child whose group
    // has its grace. Returns false when the system refused the kill.
    bool sendKill() EXCLUDES(m_lock);
    void finishLocked() REQUIRES(m_lock);
    // Whether the child has ended and is unreaped (waiting for its end when untilEnded): only then
    // is its group signalled by its id. Once true, stays true until the reap.
    bool leaderHeldLocked(bool untilEnded) REQUIRES(m_lock);

    mutable LockImpl m_lock;
    ConditionVariable m_ended{&m_lock};
    // Set by started before anyone else sees the object, then only read.
    int m_pid = 0;
    // Set by started; closed and set to -1 when the child is reaped.
    int m_pidfd GUARDED_BY(m_lock) = -1;
    bool m_hasEnded GUARDED_BY(m_lock) = false;
    bool m_reaped GUARDED_BY(m_lock) = false;
    // The child has shown itself ended and unreaped (leaderHeldLocked).
    bool m_leaderHeld GUARDED_BY(m_lock) = false;
    // The child was killed through this object: its group's end needs no grace.
    bool m_killed GUARDED_BY(m_lock) = false;
    // The child's place in the start guard's table until it is reaped, else kNotHeld.
    long m_guardPlace GUARDED_BY(m_lock) = kNotHeld;
};

} // namespace Common
