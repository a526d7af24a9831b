// Mutexes and the one scoped guard that takes them.
#pragma once

#include "Common/ThreadSafety.h"
#include "common_export.h"

#include <pthread.h>

namespace Common {

class ConditionVariable;

// A plain, non-recursive mutex, constructed unlocked. A thread must not take it while it holds it
// (that deadlocks) and must release it on the thread that took it. Destroying it while held, or
// while a ConditionVariable waits on it, is undefined.
class COMMON_EXPORT CAPABILITY("mutex") LockImpl
{
public:
    LockImpl();
    ~LockImpl();
    LockImpl(const LockImpl&) = delete;
    LockImpl& operator=(const LockImpl&) = delete;

    void Lock() ACQUIRE();
    void Unlock() RELEASE();
    // Takes the mutex when it is free and returns true; returns false at once otherwise (also
    // when the calling thread itself holds it).
    bool Try() TRY_ACQUIRE(true);

private:
    friend class ConditionVariable;

    pthread_mutex_t m_mutex;
};

// The mutex as an object of its own, without virtual functions (counted locks derive from it).
// Same rules as LockImpl.
class COMMON_EXPORT CAPABILITY("mutex") Lock
{
public:
    Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Acquire() ACQUIRE();
    void Release() RELEASE();
    bool Try() TRY_ACQUIRE(true);
    LockImpl& impl() RETURN_CAPABILITY(this);

private:
    LockImpl m_impl;
};

// Holds the mutex for its own lifetime: takes it on construction, releases it on destruction.
class COMMON_EXPORT SCOPED_CAPABILITY AutoLock
{
public:
    explicit AutoLock(Lock& lock) ACQUIRE(lock);
    explicit AutoLock(LockImpl& lock) ACQUIRE(lock);
    ~AutoLock() RELEASE();
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    LockImpl& m_lock;
};

// The reverse: REQUIRES the calling thread to hold the mutex; releases it on construction and takes
// it again on destruction, for a stretch of work that must run unlocked.
class COMMON_EXPORT SCOPED_CAPABILITY AutoUnlock
{
public:
    explicit AutoUnlock(Lock& lock) RELEASE(lock);
    explicit AutoUnlock(LockImpl& lock) RELEASE(lock);
    ~AutoUnlock() RELEASE();
    AutoUnlock(const AutoUnlock&) = delete;
    AutoUnlock& operator=(const AutoUnlock&) = delete;

private:
    LockImpl& m_lock;
};

} // namespace Common
