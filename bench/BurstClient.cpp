// bench_burst_client <uri> <start>
//
// One independent client of bench_burst: a process of its own that does a whole session at uri
// (directly at a host, or through the gateway) as a user's program does: makes its core, looks up
// "Server" (the connection, its handshake and, through the gateway, the start of a host for it),
// creates a session, opens the engine's test project "model" and closes. start is the burst's common
// start, in nanoseconds of the system's monotonic clock, which every process on the machine shares.
//
// Prints one line: "ok" and the milliseconds since start at which main began and each step ended
// (core, lookup, createSession, openProject, close), or "failed <step>: <text>". Exits 0 when every
// step succeeded, 1 otherwise, 2 for a bad command line.
#include "RAPI/rapi.h"
#include "RAPI/rapiStub.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"

#include "Common/SmartPtr.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Common::SmartPtr;

std::string describe(const RAPI::Status& status)
{
    std::string text = "flags " + std::to_string(status.flags);
    for (const RAPI::StatusMessage& message : status.messages)
        text += "; " + message.message;
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const Clock::time_point entered = Clock::now();
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: bench_burst_client <uri> <start>\n");
        return 2;
    }
    const std::string uri = argv[1];
    const Clock::time_point start{std::chrono::nanoseconds(std::strtoll(argv[2], nullptr, 10))};
    const auto sinceStart = [start](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - start).count();
    };
    std::vector<double> times = {sinceStart(entered)};
    const char* step = "core";
    try
    {
        log4cxx::BasicConfigurator::configure();
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
        const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        config->setInvocationTimeout(20000);
        const SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, config.get()));
        times.push_back(sinceStart(Clock::now()));
        try
        {
            step = "lookup";
            const SmartPtr<ZERB::IObjectRegister> registry(core->getRemoteObjectRegister(uri.c_str(), nullptr));
            const SmartPtr<RAPI::IServer> server = registry->lookupSingleton<RAPI::IServer>("Server");
            if (!server)
                throw std::runtime_error("nothing published as \"Server\"");
            times.push_back(sinceStart(Clock::now()));

            step = "createSession";
            RAPI::Status status;
            const SmartPtr<RAPI::ISession> session(server->createSession("1.0", nullptr, status));
            if (!session || status.flags != 0)
                throw std::runtime_error(describe(status));
            times.push_back(sinceStart(Clock::now()));

            step = "openProject";
            RAPI::SessionOptions options;
            options.MaxTransmitSize = 10000;
            session->openProject("model", options, status);
            if (status.flags != 0)
                throw std::runtime_error(describe(status));
            times.push_back(sinceStart(Clock::now()));

            step = "close";
            session->close(status);
            if (status.flags != 0)
                throw std::runtime_error(describe(status));
            times.push_back(sinceStart(Clock::now()));
        }
        catch (...)
        {
            core->shutdown(false);
            throw;
        }
        core->shutdown(false);
    }
    catch (const std::exception& e)
    {
        std::printf("failed %s: %s\n", step, e.what());
        return 1;
    }
    std::printf("ok");
    for (const double ms : times)
        std::printf(" %.3f", ms);
    std::printf("\n");
    return 0;
}
