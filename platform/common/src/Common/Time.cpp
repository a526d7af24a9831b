/*
 * Reads the monotonic clock in microseconds and splits such counts into the system's second-based
 * structures, with negative values becoming zero.
 */
#include "Common/Time.h"

#include <time.h>

namespace Common {

struct timeval TimeDelta::ToTimeVal() const
{
    struct timeval tv = {0, 0};
    if (m_us > 0)
    {
        tv.tv_sec = static_cast<time_t>(m_us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(m_us % 1000000);
    }
    return tv;
}

struct timespec Time::ToTimespec() const
{
    const int64_t us = m_us < 0 ? 0 : m_us;
    struct timespec point;
    point.tv_sec = static_cast<time_t>(us / 1000000);
    // The remainder is microseconds, so 1500000 gives 1 second and 500000000 nanoseconds.
    point.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return point;
}

Time Time::Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Time(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

} // namespace Common
