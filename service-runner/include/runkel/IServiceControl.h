#pragma once

namespace runkel {

class IService;

// The runner's side of a run, handed to IService::initInstance. Not
// reference-counted: owned by the runner and gone once ServerApp::runConsole
// has returned.
class IServiceControl
{
public:
    virtual ~IServiceControl() = default;

    // Asks the run to end with `exitCode`; `service` is ignored. Any thread of
    // the service may call it while the run is active; it blocks while
    // initInstance or exitInstance runs, and runConsole does not return before
    // such a blocked call has (a request the run can no longer take is
    // dropped). A later request overwrites the exit code of an earlier one
    // until the run has left its wait. Never call it on the run's own thread
    // from inside initInstance or exitInstance, and never start a call once
    // the run has ended (exitInstance returned, or initInstance returned false
    // or threw).
    virtual void terminate(IService* service, int exitCode) = 0;
};

} // namespace runkel
