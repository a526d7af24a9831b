// The one bounded wait of the self-tests: for what another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace selftest {

// Polls predicate every 2 ms on the calling thread until it holds: true once it does, false when
// it still fails after timeoutMs (it is asked once more at the deadline). Monotonic clock.
template <class Predicate>
bool waitUntil(Predicate&& predicate, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace selftest
