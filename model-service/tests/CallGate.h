// A gate in a test double's call: while held, every thread that comes to it waits there, so that
// a test can keep a worker inside a call and fill what lies behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace q7rapilib {

// Any thread; the gate has a lock of its own, taken by no call but its own.
class CallGate
{
public:
    void hold(bool held)
    {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Held = held;
        }
        m_Changed.notify_all();
    }

    // Waits up to 10 s until a thread waits at the gate.
    bool awaitWaiting()
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        return m_Changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_Waiting > 0; });
    }

    // In the gated call: returns at once while the gate is open, else once it opens.
    void pass()
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        ++m_Waiting;
        m_Changed.notify_all();
        m_Changed.wait(guard, [this] { return !m_Held; });
        --m_Waiting;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Held = false;
    int m_Waiting = 0;
};

// Holds something back (hold(true)) from construction until release or destruction, so that a
// failing case never leaves a worker waiting.
class HeldWhileInScope
{
public:
    explicit HeldWhileInScope(std::function<void(bool)> hold) : m_Hold(std::move(hold)) { m_Hold(true); }
    ~HeldWhileInScope() { release(); }
    HeldWhileInScope(const HeldWhileInScope&) = delete;
    HeldWhileInScope& operator=(const HeldWhileInScope&) = delete;
    void release() { m_Hold(false); }

private:
    std::function<void(bool)> m_Hold;
};

} // namespace q7rapilib
