#include "Common/Lock.h"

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

void LockImpl::Lock()
{
    pthread_mutex_lock(&m_mutex);
}

void LockImpl::Unlock()
{
    pthread_mutex_unlock(&m_mutex);
}

bool LockImpl::Try()
{
    return pthread_mutex_trylock(&m_mutex) == 0;
}

Lock::Lock() = default;

void Lock::Acquire()
{
    m_impl.Lock();
}

void Lock::Release()
{
    m_impl.Unlock();
}

bool Lock::Try()
{
    return m_impl.Try();
}

LockImpl& Lock::impl()
{
    return m_impl;
}

AutoLock::AutoLock(Lock& lock) : AutoLock(lock.impl())
{
}

AutoLock::AutoLock(LockImpl& lock) : m_lock(lock)
{
    m_lock.Lock();
}

AutoLock::~AutoLock()
{
    m_lock.Unlock();
}

AutoUnlock::AutoUnlock(Lock& lock) : AutoUnlock(lock.impl())
{
}

AutoUnlock::AutoUnlock(LockImpl& lock) : m_lock(lock)
{
    m_lock.Unlock();
}

AutoUnlock::~AutoUnlock()
{
    m_lock.Lock();
}

} // namespace Common
