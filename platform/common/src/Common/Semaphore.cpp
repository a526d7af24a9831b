#include "Common/Semaphore.h"

#include "Common/Time.h"

#include <errno.h>
#include <time.h>

namespace Common {

Semaphore::Semaphore()
{
    sem_init(&m_semaphore, 0, 0);
}

Semaphore::~Semaphore()
{
    sem_destroy(&m_semaphore);
}

void Semaphore::Post()
{
    sem_post(&m_semaphore);
}

bool Semaphore::WaitForTimeout(const Time& absoluteDeadline)
{
    const struct timespec deadline = absoluteDeadline.ToTimespec();
    // Deadlines come from Time::Now(), so they are measured on the same monotonic clock.
    for (;;)
    {
        if (sem_clockwait(&m_semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return false;
        if (errno == ETIMEDOUT)
            return true;
        if (errno != EINTR)
            break;
        // EINTR: a signal handler ran; wait on for the rest of the time.
    }
    // Any other error (EINVAL: the system refuses this semaphore or clock) would fail every retry
    // at once, a busy loop. No post can be taken then, so the wait ends as one that none reached:
    // at its deadline, which the caller's time-out then stands for.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
    {
    }
    return true;
}

} // namespace Common
