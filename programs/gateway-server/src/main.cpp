// velmosdksrv: serves the gateway's rule folder on its listen URIs until SIGINT.
#include "velmosdk/GatewayCommandLine.h"
#include "velmosdk/GatewayProgram.h"

#include "Common/ProcessFactory.h"

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    // An ignored SIGCHLD would have the system reap the programs the gateway starts, whose ids must
    // stay theirs until the gateway has ended their groups. What else the parent left ignored is the
    // operator's choice (nohup's SIGHUP) and stays.
    Common::ProcessFactory::restoreDefaultChildSignal();
    // A peer that goes away mid-write must cost a connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);

    velmosdk::GatewaySettings settings;
    const int early =
        velmosdk::GatewayCommandLine::read(argc, argv, "/etc/velmosdksrv.cfg", settings, std::cout, std::cerr);
    if (early >= 0)
        return early;
    try
    {
        return velmosdk::GatewayProgram::run(settings, std::cout, std::cerr);
    }
    catch (const std::exception& failure)
    {
        std::cerr << "error: " << failure.what() << '\n';
        return 1;
    }
}
