#include "runkel/ServerApp.h"

#include "runkel/ConsoleRunner.h"
#include "runkel/DaemonStart.h"
#include "runkel/IService.h"
#include "runkel/PidFile.h"

#include <cstdio>
#include <exception>
#include <memory>

namespace runkel {

namespace {

// The service of a daemon run: reports a start that succeeded to the command
// that waits for it.
class ReportedStart : public IService
{
public:
    ReportedStart(IService& service, DaemonStart& start) : m_service(service), m_start(start) {}

    bool initInstance(IServiceControl* control) override
    {
        const bool started = m_service.initInstance(control);
        if (started)
            m_start.reportStarted();
        return started;
    }
    void exitInstance() override { m_service.exitInstance(); }
    void reportError(const wchar_t* message) override { m_service.reportError(message); }

private:
    IService& m_service;
    DaemonStart& m_start;
};

} // namespace

int ServerApp::runConsole(IService* service)
{
    return ConsoleRunner::run(service);
}

int ServerApp::runDaemon(IService* service, const char* pidFile)
{
    std::unique_ptr<DaemonStart> start;
    try
    {
        start.reset(new DaemonStart());
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "daemon: %s\n", failure.what());
        return -1;
    }
    const PidFile pid(pidFile);
    if (!pid.failure().empty())
        std::fprintf(stderr, "warning: cannot write the pid file '%s': %s\n", pidFile, pid.failure().c_str());
    ReportedStart reported(*service, *start);
    return runConsole(&reported);
}

} // namespace runkel
