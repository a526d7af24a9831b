// velmo_register_back_helper <report-file>
//
// A program that a core's process manager starts: it publishes a probe object under "Echo", calls
// ICore::registerAtGateway with the cookie from its environment and then serves until the test
// stops it (HelperReport's watchdog). Report lines: "pid <n>", "registered" or "failed <text>".
#include "HelperProbeServant.h"
#include "HelperReport.h"

#include "Common/SmartPtr.h"
#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegistrar.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: velmo_register_back_helper <report-file>\n");
        return 2;
    }
    const helpers::HelperReport* report = new helpers::HelperReport(argv[1]);
    report->startWatchdog(60);
    try
    {
        const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        const Common::SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, config.get()));
        const Common::SmartPtr<helpers::HelperProbeServant> probe(new helpers::HelperProbeServant());
        core->activate(probe.get(), __FILE__, __LINE__);
        core->getObjectRegistrar()->registerObject("Echo", probe.get());
        core->registerAtGateway();
        report->line("registered");
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    catch (const std::exception& e)
    {
        report->line(std::string("failed ") + e.what());
        std::_Exit(1);
    }
}
