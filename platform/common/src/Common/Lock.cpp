#include "Common/Lock.h"

// The primitives themselves: the analysis takes their declarations as the contract, and their
// bodies (a pthread call, or a guard reaching the mutex through a reference) cannot show it.

namespace Common {

LockImpl::LockImpl()
{
    // Default attributes: a normal mutex, neither recursive nor error-checking.
    pthread_mutex_init(&m_mutex, nullptr);
}

LockImpl::~LockImpl()
{
    pthread_mutex_destroy(&m_mutex);
}

void LockImpl::Lock() NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_lock(&m_mutex);
}

void LockImpl::Unlock() NO_THREAD_SAFETY_ANALYSIS
{
    pthread_mutex_unlock(&m_mutex);
}

bool LockImpl::Try() NO_THREAD_SAFETY_ANALYSIS
{
    return pthread_mutex_trylock(&m_mutex) == 0;
}

Lock::Lock() = default;

void Lock::Acquire() NO_THREAD_SAFETY_ANALYSIS
{
    m_impl.Lock();
}

void Lock::Release() NO_THREAD_SAFETY_ANALYSIS
{
    m_impl.Unlock();
}

bool Lock::Try() NO_THREAD_SAFETY_ANALYSIS
{
    return m_impl.Try();
}

LockImpl& Lock::impl()
{
    return m_impl;
}

AutoLock::AutoLock(Lock& lock) NO_THREAD_SAFETY_ANALYSIS : AutoLock(lock.impl()) {}

AutoLock::AutoLock(LockImpl& lock) NO_THREAD_SAFETY_ANALYSIS : m_lock(lock)
{
    m_lock.Lock();
}

AutoLock::~AutoLock() NO_THREAD_SAFETY_ANALYSIS
{
    m_lock.Unlock();
}

AutoUnlock::AutoUnlock(Lock& lock) NO_THREAD_SAFETY_ANALYSIS : AutoUnlock(lock.impl()) {}

AutoUnlock::AutoUnlock(LockImpl& lock) NO_THREAD_SAFETY_ANALYSIS : m_lock(lock)
{
    m_lock.Unlock();
}

AutoUnlock::~AutoUnlock() NO_THREAD_SAFETY_ANALYSIS
{
    m_lock.Lock();
}

} // namespace Common
