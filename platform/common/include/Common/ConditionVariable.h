// Waiting for a condition that other threads change under a lock.
#pragma once

#include "common_export.h"

#include <pthread.h>

namespace Common {

class Lock;
class LockImpl;
class Time;

// Bound for life to one mutex, which must outlive it. Wait and WaitForTimeout REQUIRE the calling
// thread to hold that mutex; they release it while asleep and hold it again when they return. A
// waiter may also wake without a Signal (spuriously), so callers re-test their condition in a loop.
// Signal and Broadcast may be called with or without the mutex held, from any thread.
class COMMON_EXPORT ConditionVariable
{
public:
    explicit ConditionVariable(Lock* lock);
    explicit ConditionVariable(LockImpl* lock);
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void Wait();
    // Waits at most until absoluteDeadline, a point of Time::Now()'s monotonic clock. Returns true
    // when it returns because the deadline has passed (never before it), false when woken earlier;
    // a deadline already past returns true at once.
    bool WaitForTimeout(const Time& absoluteDeadline);
    // Wakes one waiting thread, if any.
    void Signal();
    // Wakes every waiting thread.
    void Broadcast();

private:
    LockImpl* m_lock;
    pthread_cond_t m_condition;
};

} // namespace Common
