// A count that threads wait on: the cheapest way for one thread to wake another that waits for a
// single event.
#pragma once

#include "common_export.h"

#include <semaphore.h>

namespace Common {

class Time;

// Starts at 0. Post adds one and wakes one waiter, making a system call only when a thread is
// asleep in a wait; a wait takes one, or sleeps until it can or its deadline passes. Unlike a
// condition variable it needs no mutex around the event, so neither side pays for one: a waiter
// woken by Post runs on without first taking a lock its waker may still hold. Any thread.
class COMMON_EXPORT Semaphore
{
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Post();
    // Takes one, waiting at most until absoluteDeadline, a point of Time::Now()'s monotonic clock.
    // Returns true when it returns because the deadline has passed without one (never before it),
    // false when it took one; a deadline already past still takes one that is there. Should the
    // system refuse the wait itself (an error other than a signal or the time-out), no post can be
    // taken: it returns true at the deadline, as if none had come.
    bool WaitForTimeout(const Time& absoluteDeadline);

private:
    sem_t m_semaphore;
};

} // namespace Common
