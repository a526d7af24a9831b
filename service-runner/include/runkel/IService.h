#pragma once

namespace runkel {

class IServiceControl;

// A service that the runner starts, keeps running and stops. Not
// reference-counted: the caller owns the object, the runner only borrows it
// for one run.
//
// The runner calls initInstance once and, when it returned true, exitInstance
// once after a stop was requested; both on the thread that called
// ServerApp::runConsole, with the run's lock held. An exception from either
// passes through runConsole to its caller.
class IService
{
public:
    virtual ~IService() = default;

    // Starts the service. `control` is owned by the runner and valid until
    // runConsole returns. Returns true when the service runs and the runner is
    // to wait for a stop request.
    virtual bool initInstance(IServiceControl* control) = 0;

    // Stops the service. A call to IServiceControl::terminate from another
    // thread blocks until this returns, so do not wait here for a thread that
    // may be inside terminate.
    virtual void exitInstance() = 0;

    // Reports an error text. The runner never calls it.
    virtual void reportError(const wchar_t* message) = 0;
};

} // namespace runkel
