#include "Common/ConditionVariable.h"

#include "Common/Lock.h"
#include "Common/Time.h"

#include <errno.h>
#include <time.h>

namespace Common {

ConditionVariable::ConditionVariable(Lock* lock) : ConditionVariable(&lock->impl()) {}

ConditionVariable::ConditionVariable(LockImpl* lock) : m_lock(lock)
{
    // Deadlines come from Time::Now(), so the wait must measure them on the same monotonic clock;
    // the default (realtime) clock would stretch or cut waits whenever the wall clock is set.
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

ConditionVariable::~ConditionVariable()
{
    pthread_cond_destroy(&m_condition);
}

void ConditionVariable::Wait()
{
    pthread_cond_wait(&m_condition, &m_lock->m_mutex);
}

bool ConditionVariable::WaitForTimeout(const Time& absoluteDeadline)
{
    const struct timespec deadline = absoluteDeadline.ToTimespec();
    return pthread_cond_timedwait(&m_condition, &m_lock->m_mutex, &deadline) == ETIMEDOUT;
}

void ConditionVariable::Signal()
{
    pthread_cond_signal(&m_condition);
}

void ConditionVariable::Broadcast()
{
    pthread_cond_broadcast(&m_condition);
}

} // namespace Common
