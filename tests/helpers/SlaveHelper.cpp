// velmo_slave_helper slave <report-file> [--poll-ms <n>] [--delay-ms <n>] [--exit-after-heartbeat]
// velmo_slave_helper master <report-file> <slave-report-file> [slave options]
//
// slave: runs as the slave of the master named in its environment (ICore::run), publishing a probe
// object under "Probe" while its services are active. --poll-ms sets the heartbeat poll delay
// (default 30000), --delay-ms waits before running (to register late), --exit-after-heartbeat
// ends the program without unregistering after the first answered heartbeat.
// Report lines: "pid <n>", "procid <KVR_PROCID>", "master <KVR_MASTER_URI> <KVR_MASTER_NAME>", "activate", "heartbeat",
// "heartbeatFail", "deactivate", "vanish", "exit <run's result>".
//
// master: starts this program as its slave through its core's child process factory, reports
// "registered <slave id>" (or "failed <text>") and serves until it is stopped or killed.
//
// Both end when the test asks (HelperReport's watchdog).
#include "HelperProbeServant.h"
#include "HelperReport.h"
#include "selftest/ArgumentStartInfo.h"

#include "Common/SmartPtr.h"
#include "ZERB/IChildProcess.h"
#include "ZERB/IChildProcessFactory.h"
#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegistrar.h"
#include "ZERB/IProcessStartInfo.h"
#include "ZERB/ISlaveProcess.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options
{
    int pollMs = 30000;
    int delayMs = 0;
    bool exitAfterHeartbeat = false;
};

class SlaveProcess : public ZERB::ISlaveProcess
{
public:
    SlaveProcess(const helpers::HelperReport& report, const Options& options) : m_report(report), m_options(options) {}

    void onActivateServices(ZERB::ICore* core) override
    {
        core->activate(m_probe.get(), __FILE__, __LINE__);
        core->getObjectRegistrar()->registerObject("Probe", m_probe.get());
        m_report.line("activate");
    }
    void onDeactivateServices(ZERB::ICore* core) override
    {
        core->getObjectRegistrar()->unregisterObject("Probe");
        core->deactivate(m_probe.get());
        m_report.line("deactivate");
    }
    void onMasterHeartbeat() override
    {
        m_report.line("heartbeat");
        if (m_options.exitAfterHeartbeat)
        {
            m_report.line("vanish");
            std::_Exit(3);
        }
    }
    void onMasterHeartbeatFail() override { m_report.line("heartbeatFail"); }

private:
    const helpers::HelperReport& m_report;
    const Options m_options;
    const Common::SmartPtr<helpers::HelperProbeServant> m_probe{new helpers::HelperProbeServant()};
};

bool parseOptions(int first, int argc, char** argv, Options& options)
{
    for (int i = first; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--poll-ms") == 0 && i + 1 < argc)
            options.pollMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc)
            options.delayMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--exit-after-heartbeat") == 0)
            options.exitAfterHeartbeat = true;
        else
            return false;
    }
    return true;
}

int runSlave(const helpers::HelperReport& report, const Options& options)
{
    const char* procId = std::getenv("KVR_PROCID");
    const char* masterUri = std::getenv("KVR_MASTER_URI");
    const char* masterName = std::getenv("KVR_MASTER_NAME");
    report.line(std::string("procid ") + (procId ? procId : ""));
    report.line(std::string("master ") + (masterUri ? masterUri : "") + " " + (masterName ? masterName : ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setHeartbeatPollDelay(options.pollMs);
    const Common::SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, config.get()));
    const Common::SmartPtr<SlaveProcess> slave(new SlaveProcess(report, options));
    const int code = core->run(slave.get());
    report.line("exit " + std::to_string(code));
    core->shutdown(true);
    return code;
}

void runMaster(const helpers::HelperReport& report, std::vector<std::string> slaveArguments)
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    const Common::SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, config.get()));
    const Common::SmartPtr<selftest::ArgumentStartInfo> info(
        new selftest::ArgumentStartInfo(std::move(slaveArguments)));
    const Common::SmartPtr<ZERB::IChildProcess> child(core->getChildProcessFactory()->createProcess(info.get()));
    report.line("registered");
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    const bool master = argc >= 4 && std::strcmp(argv[1], "master") == 0;
    const bool slave = argc >= 3 && std::strcmp(argv[1], "slave") == 0;
    if ((!master && !slave) || !parseOptions(master ? 4 : 3, argc, argv, options))
    {
        std::fprintf(stderr, "usage: velmo_slave_helper slave <report-file> [--poll-ms <n>] [--delay-ms <n>] "
                             "[--exit-after-heartbeat]\n"
                             "       velmo_slave_helper master <report-file> <slave-report-file> [slave options]\n");
        return 2;
    }
    const helpers::HelperReport* report = new helpers::HelperReport(argv[2]);
    report->startWatchdog(60);
    try
    {
        if (slave)
            std::_Exit(runSlave(*report, options) & 0xff);
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0)
            throw std::runtime_error("cannot read /proc/self/exe");
        std::vector<std::string> slaveArguments{std::string(self, static_cast<size_t>(length)), "slave", argv[3]};
        for (int i = 4; i < argc; ++i)
            slaveArguments.push_back(argv[i]);
        runMaster(*report, slaveArguments);
    }
    catch (const std::exception& e)
    {
        report->line(std::string("failed ") + e.what());
    }
    std::_Exit(1);
}
