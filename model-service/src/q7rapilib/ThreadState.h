// The engine lock of a session.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"

namespace q7rapilib {

// A mutex with a condition bound to it. A session owns one and lends it (by reference) to every
// object that calls its engine: the engine interface is not safe for concurrent calls, so every
// engine call, and a failing call together with its APILastError, is made while it is held.
//
// Hold it through a scope guard on mutex() (Common::AutoLock), so that no exception, from the
// engine or from a reply to the client, leaves it held and the session deadlocked. lock and
// release are for the rare holder whose span is not a scope. Lock order: a procedure's own lock
// before this one; this one before the session's data lock.
class ThreadState
{
public:
    ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    void lock() ACQUIRE(m_Lock);
    void release() RELEASE(m_Lock);
    // REQUIRES: held by the calling thread; released while waiting.
    void wait() REQUIRES(m_Lock);
    void signal();
    void broadcast();

    Common::LockImpl& mutex() const RETURN_CAPABILITY(m_Lock);

private:
    mutable Common::LockImpl m_Lock;
    Common::ConditionVariable m_Condition;
};

} // namespace q7rapilib
