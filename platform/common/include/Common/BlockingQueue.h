// A first-in, first-out hand-off between threads, with waits bounded by deadlines.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/Time.h"

#include <cstddef>
#include <deque>
#include <utility>

namespace Common {

// Unbounded. Any number of threads may push and pop at once. T must be movable; elements are moved
// in and out, and the elements still queued are destroyed with the queue.
//
// Ending a queue wakes every waiter and refuses further pushes, in one of two ways:
// - close(): the elements already queued are still handed out; pops report the end once none is
//   left. For a consumer that must finish what it was given (a write-back queue).
// - stop(): pops report the end at once; what is left stays queued until takeAll() or the
//   queue's destruction. For a consumer that is to quit now (its owner disposes of the rest).
//
// Waiters are woken after the lock has been released, so a woken thread does not block on it at
// once. The queue must therefore outlive every call in progress: its owner ends it and stops its
// threads before destroying it. No operation calls out while holding the lock except T's move
// constructor and assignment, which must not take a lock that a caller of the queue may hold.
template <class T>
class BlockingQueue
{
public:
    enum class PopResult
    {
        Item,     // an element was moved into the argument
        TimedOut, // the deadline passed with the queue empty and open
        Ended     // closed and empty, or stopped
    };

    BlockingQueue() : m_ready(&m_lock), m_closed(false), m_stopped(false) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Appends the element and wakes one waiting pop. Returns false when the queue has been closed
    // or stopped: the element is refused, and an rvalue argument is left as it was (not moved
    // from), so the caller still holds it.
    bool push(T&& value)
    {
        {
            AutoLock guard(m_lock);
            if (m_closed)
                return false;
            m_items.push_back(std::move(value));
        }
        m_ready.Signal();
        return true;
    }
    bool push(const T& value)
    {
        T copy(value);
        return push(std::move(copy));
    }

    // As push, for an element whose handling may wait until due (the null time: until the
    // consumer wakes for anything else): a waiting pop is woken only when it would otherwise sleep
    // past due (a pop without a deadline sleeps past every due; with several pops waiting, one is
    // always woken), or when more than most elements are queued. A stream of such elements then
    // costs the consumer one wake-up per most elements, not one each, and what they hold stays
    // bounded by most.
    bool pushDue(T&& value, const Time& due, size_t most)
    {
        bool wake = false;
        {
            AutoLock guard(m_lock);
            if (m_closed)
                return false;
            m_items.push_back(std::move(value));
            wake = m_waiters > 1 || (m_waiters == 1 && (m_items.size() > most || m_waitsUntil.isNull() ||
                                                        (!due.isNull() && m_waitsUntil > due)));
        }
        if (wake)
            m_ready.Signal();
        return true;
    }

    // Waits for the front element and moves it into out; false (out untouched) once the queue has
    // ended (see PopResult::Ended).
    bool pop(T& out)
    {
        AutoLock guard(m_lock);
        beginWait(Time());
        while (m_items.empty() && !m_closed)
            m_ready.Wait();
        endWait();
        return takeFrontLocked(out);
    }

    // As pop, but waits at most until absoluteDeadline, a point of Time::Now()'s monotonic clock;
    // a deadline already past only looks. An element that is there when the deadline passes is
    // still taken.
    PopResult pop(T& out, const Time& absoluteDeadline)
    {
        AutoLock guard(m_lock);
        beginWait(absoluteDeadline);
        while (m_items.empty() && !m_closed)
        {
            if (m_ready.WaitForTimeout(absoluteDeadline))
                break;
        }
        endWait();
        if (takeFrontLocked(out))
            return PopResult::Item;
        return m_closed ? PopResult::Ended : PopResult::TimedOut;
    }

    // The front element without waiting; false when there is none to hand out.
    bool tryPop(T& out)
    {
        AutoLock guard(m_lock);
        return takeFrontLocked(out);
    }

    // Refuses further pushes; pops hand out what is queued, then report the end. Wakes every waiter.
    // A second call, or one after stop, changes nothing.
    void close() { end(false); }
    // Refuses further pushes and pops: every waiter returns at once, reporting the end. The elements
    // left stay queued for takeAll.
    void stop() { end(true); }

    // Takes pushes and hands out elements again after close or stop, for an owner that starts its
    // consumer anew; what is still queued stays. Not while a consumer of the earlier run may still
    // pop.
    void reopen()
    {
        AutoLock guard(m_lock);
        m_closed = false;
        m_stopped = false;
    }

    // Removes and returns every queued element, in order, whatever the queue's state: for an owner
    // that has stopped the queue and must dispose of the rest.
    std::deque<T> takeAll()
    {
        std::deque<T> items;
        AutoLock guard(m_lock);
        items.swap(m_items);
        return items;
    }

    size_t size() const
    {
        AutoLock guard(m_lock);
        return m_items.size();
    }
    // close or stop has been called.
    bool isEnded() const
    {
        AutoLock guard(m_lock);
        return m_closed;
    }

private:
    void end(bool stop)
    {
        {
            AutoLock guard(m_lock);
            m_closed = true;
            m_stopped = m_stopped || stop;
        }
        m_ready.Broadcast();
    }

    // A pop may wait until until (null: no deadline), for pushDue; and no longer does. When others
    // still wait, their deadline is not known: pushDue then wakes one. REQUIRE the lock.
    void beginWait(const Time& until) REQUIRES(m_lock)
    {
        ++m_waiters;
        m_waitsUntil = until;
    }
    void endWait() REQUIRES(m_lock)
    {
        if (--m_waiters != 0)
            m_waitsUntil = Time();
    }

    // REQUIRES the lock.
    bool takeFrontLocked(T& out) REQUIRES(m_lock)
    {
        if (m_stopped || m_items.empty())
            return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    mutable LockImpl m_lock;
    ConditionVariable m_ready;
    std::deque<T> m_items GUARDED_BY(m_lock);
    size_t m_waiters GUARDED_BY(m_lock) = 0;
    Time m_waitsUntil GUARDED_BY(m_lock); // of the last pop that began to wait (null: none, or unknown)
    bool m_closed GUARDED_BY(m_lock);     // no more pushes; set by close and stop
    bool m_stopped GUARDED_BY(m_lock);    // no more pops either
};

} // namespace Common
