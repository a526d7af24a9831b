/*
 * Pairs one mutex with one condition and forwards each call to them.
 */
#include "q7rapilib/ThreadState.h"

namespace q7rapilib {

ThreadState::ThreadState() : m_Condition(&m_Lock) {}

void ThreadState::lock()
{
    m_Lock.Lock();
}

void ThreadState::release()
{
    m_Lock.Unlock();
}

void ThreadState::wait()
{
    m_Condition.Wait();
}

void ThreadState::signal()
{
    m_Condition.Signal();
}

void ThreadState::broadcast()
{
    m_Condition.Broadcast();
}

// A guard on this mutex and a holder through lock() exclude each other.
Common::LockImpl& ThreadState::mutex() const
{
    return m_Lock;
}

} // namespace q7rapilib
