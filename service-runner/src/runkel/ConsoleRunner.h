#pragma once

#include "Common/Lock.h"
#include "runkel/IServiceControl.h"

#include <atomic>

namespace runkel {

class IService;

// The run behind ServerApp::runConsole.
class ConsoleRunner
{
public:
    // Registers a run of `service` as the process's active run, performs it and
    // unregisters it, also when the service throws. Returns -1 at once when a
    // run is already active.
    static int run(IService* service);

    // The state of one run; the control handed to the service.
    class Context : public IServiceControl
    {
    public:
        explicit Context(IService* service);
        // Waits for terminate calls still inside the context: one made while
        // initInstance or exitInstance ran is blocked on the lock and returns
        // only after the run has ended.
        ~Context() override;
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        // Runs the service on the calling thread: initInstance, the wait for a
        // stop request, exitInstance. The lock is held throughout except while
        // waiting.
        int run();

        // Stores `exitCode` as the run's exit code and ends the wait. Any
        // thread; takes the lock, so it blocks while initInstance or
        // exitInstance runs.
        void stopService(int exitCode);

        void terminate(IService* service, int exitCode) override;

    private:
        // REQUIRES: lock held. Returns once a stop was requested; releases the
        // lock while asleep.
        void waitForStopRequest() REQUIRES(m_lock);
        // REQUIRES: lock held. Turns a SIGINT or SIGTERM recorded by the
        // handler into a stop request with exit code 0.
        void takeInterruptRequest() REQUIRES(m_lock);
        // REQUIRES: lock held.
        void storeStopRequest(int exitCode) REQUIRES(m_lock);

        IService* const m_service; // borrowed for the run
        Common::LockImpl m_lock;
        std::atomic<int> m_requestsInFlight{0}; // terminate calls not yet returned
        bool m_running GUARDED_BY(m_lock) = true;
        int m_exitCode GUARDED_BY(m_lock) = 0;
    };
};

} // namespace runkel
