#include "runkel/ServerApp.h"

#include "runkel/ConsoleRunner.h"
#include "runkel/PidFile.h"

#include <unistd.h>

#include <cstdio>

namespace runkel {

int ServerApp::runConsole(IService* service)
{
    return ConsoleRunner::run(service);
}

int ServerApp::runDaemon(IService* service, const char* pidFile)
{
    if (daemon(1, 0) != 0)
    {
        std::perror("daemon");
        return -1;
    }
    const PidFile pid(pidFile);
    return runConsole(service);
}

} // namespace runkel
