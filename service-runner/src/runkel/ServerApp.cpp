#include "runkel/ServerApp.h"

#include "runkel/ConsoleRunner.h"
#include "runkel/DaemonStart.h"
#include "runkel/IService.h"
#include "runkel/PidFile.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace runkel {

namespace {

void warnOfPidFile(const char* path, const std::string& reason)
{
    std::fprintf(stderr, "warning: cannot write the pid file '%s': %s\n", path, reason.c_str());
}

// The service of a daemon run: once its start succeeded, writes the daemon's id
// into the pid file it holds and reports the start to the command that waits
// for it.
class ReportedStart : public IService
{
public:
    ReportedStart(IService& service, DaemonStart& start, PidFile& pidFile, const char* pidPath)
        : m_service(service), m_start(start), m_pidFile(pidFile), m_pidPath(pidPath)
    {
    }

    bool initInstance(IServiceControl* control) override
    {
        const bool started = m_service.initInstance(control);
        if (started)
        {
            if (m_pidFile.held())
            {
                const std::string failure = m_pidFile.writeOwnId();
                if (!failure.empty())
                    warnOfPidFile(m_pidPath, failure);
            }
            m_start.reportStarted();
        }
        return started;
    }
    void exitInstance() override { m_service.exitInstance(); }
    void reportError(const wchar_t* message) override { m_service.reportError(message); }

private:
    IService& m_service;
    DaemonStart& m_start;
    PidFile& m_pidFile;
    const char* const m_pidPath;
};

} // namespace

int ServerApp::runConsole(IService* service)
{
    return ConsoleRunner::run(service);
}

int ServerApp::runDaemon(IService* service, const char* pidFile, const std::vector<OtherFile>& otherFiles)
{
    // Held before anything starts, so that a start that cannot have it binds nothing; the forked
    // daemon keeps the hold for its life, whenever the command ends.
    PidFile pid(pidFile, otherFiles);
    switch (pid.holder())
    {
    case PidFile::Holder::None:
        break;
    case PidFile::Holder::RunningDaemon:
        std::fprintf(stderr, "error: the pid file '%s' is held by the running daemon %d\n", pidFile,
                     static_cast<int>(pid.holderId()));
        return -1;
    case PidFile::Holder::StartingDaemon:
        std::fprintf(stderr, "error: the pid file '%s' is held by a daemon that is still starting\n", pidFile);
        return -1;
    case PidFile::Holder::NoDaemon:
        std::fprintf(stderr,
                     "error: the pid file '%s' is locked by another process, which is no daemon of this program: "
                     "it is left as it is\n",
                     pidFile);
        return -1;
    }
    if (!pid.refusal().empty())
    {
        std::fprintf(stderr, "error: the pid file '%s' %s: it is left as it is\n", pidFile, pid.refusal().c_str());
        return -1;
    }
    if (!pid.failure().empty())
        warnOfPidFile(pidFile, pid.failure());
    std::unique_ptr<DaemonStart> start;
    try
    {
        start.reset(new DaemonStart(pid));
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "daemon: %s\n", failure.what());
        return -1;
    }
    ReportedStart reported(*service, *start, pid, pidFile);
    return runConsole(&reported);
}

} // namespace runkel
