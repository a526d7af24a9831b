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
        // EINTR: a signal handler ran; wait on for the rest of the time.
    }
}

} // namespace Common
