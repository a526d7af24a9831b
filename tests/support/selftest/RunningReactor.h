// A reactor that runs for the length of a test, for the self-tests of the libraries that use
// the channel library.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IReactor.h"

#include <type_traits>

namespace selftest {

// Made with the tests' usual timing (a dead-socket sweep every 5 s, a channel dropped after 300 s
// of silence) and stopped, its threads joined, by stop or the destructor, whichever comes first;
// stop after stop does nothing. A fixture holds one as a member and starts it in setUp, so that a
// suite's fixtures, made all at once, start no thread before their test runs. Passes where a
// net::IReactor* is asked for; null before start. Reactor is net::IReactor (made by its factory)
// or, for a white-box test of the channel library, socketio::SelectReactor. One thread (the test's).
template <class Reactor = net::IReactor>
class BasicRunningReactor
{
public:
    BasicRunningReactor() = default;
    BasicRunningReactor(const BasicRunningReactor&) = delete;
    BasicRunningReactor& operator=(const BasicRunningReactor&) = delete;
    ~BasicRunningReactor() { stop(); }

    // A new reactor, running, with selectTimeoutMs as its select time-out, a dead-socket sweep
    // every sweepMs and a channel dropped after silentMs of silence. Throws what the reactor throws
    // when it cannot start.
    void start(int selectTimeoutMs = 20, int sweepMs = 5000, int silentMs = 300000)
    {
        stop();
        if constexpr (std::is_same_v<Reactor, net::IReactor>)
            m_reactor = net::IReactor::createInstance(sweepMs, silentMs, selectTimeoutMs);
        else
            m_reactor = new Reactor(sweepMs, silentMs, selectTimeoutMs);
        m_reactor->startProcessing();
    }

    // Stops the reactor and lets it go: what still refers to it keeps the object, not the thread.
    void stop()
    {
        if (!m_reactor)
            return;
        m_reactor->stopProcessing();
        m_reactor = nullptr;
    }

    Reactor* get() const { return m_reactor.get(); }
    Reactor* operator->() const { return m_reactor.get(); }
    operator Reactor*() const { return m_reactor.get(); }

private:
    Common::SmartPtr<Reactor> m_reactor;
};

using RunningReactor = BasicRunningReactor<>;

} // namespace selftest
