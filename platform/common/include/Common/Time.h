// Points and spans of the monotonic clock, in microseconds.
#pragma once

#include "common_export.h"

#include <sys/time.h>
#include <time.h>

#include <cstdint>

namespace Common {

// A signed span of time in microseconds. A value type; no state is shared.
class COMMON_EXPORT TimeDelta
{
public:
    TimeDelta() : m_us(0) {}

    static TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
    static TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
    static TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000); }

    int64_t InMicroseconds() const { return m_us; }
    // Whole milliseconds, rounded toward zero.
    int64_t InMilliseconds() const { return m_us / 1000; }
    // Seconds and microseconds (0 to 999999) for select and friends; a negative span gives zero,
    // which select takes as "do not wait" where a negative time would be an error.
    struct timeval ToTimeVal() const;

    TimeDelta operator+(TimeDelta other) const { return TimeDelta(m_us + other.m_us); }
    TimeDelta operator-(TimeDelta other) const { return TimeDelta(m_us - other.m_us); }
    TimeDelta operator-() const { return TimeDelta(-m_us); }
    TimeDelta operator*(int64_t factor) const { return TimeDelta(m_us * factor); }
    TimeDelta& operator+=(TimeDelta other)
    {
        m_us += other.m_us;
        return *this;
    }
    TimeDelta& operator-=(TimeDelta other)
    {
        m_us -= other.m_us;
        return *this;
    }

    bool operator==(TimeDelta other) const { return m_us == other.m_us; }
    bool operator!=(TimeDelta other) const { return m_us != other.m_us; }
    bool operator<(TimeDelta other) const { return m_us < other.m_us; }
    bool operator<=(TimeDelta other) const { return m_us <= other.m_us; }
    bool operator>(TimeDelta other) const { return m_us > other.m_us; }
    bool operator>=(TimeDelta other) const { return m_us >= other.m_us; }

private:
    explicit TimeDelta(int64_t us) : m_us(us) {}

    int64_t m_us;
};

// A point of the monotonic clock (CLOCK_MONOTONIC) in microseconds: it never jumps with the wall
// clock, and it is the clock ConditionVariable::WaitForTimeout and Semaphore::WaitForTimeout
// measure deadlines against. Its zero
// lies at an unspecified moment in the past, so only differences and comparisons mean anything;
// Time() (0) is the null time. A value type; Now() may be called on any thread.
class COMMON_EXPORT Time
{
public:
    explicit Time(int64_t us = 0) : m_us(us) {}

    static Time Now();

    int64_t ToMicroseconds() const { return m_us; }
    // The point as the system's waits take a deadline of CLOCK_MONOTONIC; before the clock's zero
    // it is that zero (a deadline already past).
    struct timespec ToTimespec() const;
    bool isNull() const { return m_us == 0; }

    Time operator+(TimeDelta delta) const { return Time(m_us + delta.InMicroseconds()); }
    // Deadlines are written Time::Now() + milliseconds * 1000.
    Time operator+(int64_t us) const { return Time(m_us + us); }
    TimeDelta operator-(Time other) const { return TimeDelta::FromMicroseconds(m_us - other.m_us); }

    bool operator==(Time other) const { return m_us == other.m_us; }
    bool operator!=(Time other) const { return m_us != other.m_us; }
    bool operator<(Time other) const { return m_us < other.m_us; }
    bool operator<=(Time other) const { return m_us <= other.m_us; }
    bool operator>(Time other) const { return m_us > other.m_us; }
    bool operator>=(Time other) const { return m_us >= other.m_us; }

private:
    int64_t m_us;
};

} // namespace Common
