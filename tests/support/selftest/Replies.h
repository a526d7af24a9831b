// Waiting for replies that a client's callbacks receive on its core's dispatcher threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace selftest {

// A lock and a condition for the state a client's callback objects fill in: callbacks change the
// state through record (any thread), the client's own thread waits through await. Each change is
// made under the lock and wakes every waiter; each condition is checked under the lock.
class Replies
{
public:
    // Runs change under the lock, then wakes the waiting threads.
    template <class Change>
    void record(Change change)
    {
        record(change, [] { return true; });
    }

    // Runs change under the lock, then wakes the waiting threads only if wake holds (checked under
    // the lock): the blocks of one result then wake a thread that waits for the whole once, not
    // once a block.
    template <class Change, class Wake>
    void record(Change change, Wake wake)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        change();
        if (wake())
            m_changed.notify_all();
    }

    // True once done holds; false when wait passed first.
    template <class Done, class Rep, class Period>
    bool await(Done done, std::chrono::duration<Rep, Period> wait)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, wait, done);
    }

    // Runs reading under the lock.
    template <class Read>
    void read(Read reading)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        reading();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

} // namespace selftest
