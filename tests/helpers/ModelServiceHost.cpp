// velmo_model_service_host <close-time-out>
// velmo_model_service_host --slave <report-file>
//
// A model host for the tests of the model service's entry points.
//
// With a close time-out it runs the model service in listen mode on 127.0.0.1 in a child process
// and reports on its standard output, one line each:
//   pid <n>                    the host's process id, once the service listens
//   uri <listen URI>           then
//   ended signal <n>           when the host was killed by signal n
//   ended exit <code>          when it ended by itself (0: the session came and went)
// The host dies with this program, and this program with its parent, so nothing outlives the
// test that started it. Exit status: 0 reported, 2 usage, 1 the host could not be started.
//
// With --slave it runs the model service as the slave of the master that started it (runServer)
// and appends "runServer <result>" to the report file (after "pid <n>"): its master ignores
// SIGCHLD and cannot wait for it. It ends after 60 s at the latest.
#include "HelperReport.h"
#include "q7rapisvc/EntryPoints.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int runHost(int closeTimeout)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard output carries the report; the log goes to standard error.
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d{HH:mm:ss.SSS} host %-5p [%t] %c - %m%n"));
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr()));
    root->setLevel(log4cxx::Level::getInfo());
    char* uri = nullptr;
    if (startService(closeTimeout, "tcp://127.0.0.1:0", nullptr, nullptr, uri) != 0)
        return 3;
    std::printf("pid %d\nuri %s\n", static_cast<int>(getpid()), uri);
    std::fflush(stdout);
    std::free(uri);
    const int waited = awaitStopService(-1);
    const int stopped = stopService();
    return waited == 0 && stopped == 0 ? 0 : 4;
}

int runSlave(const char* reportFile)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const helpers::HelperReport report(reportFile);
    report.startWatchdog(60);
    report.line("runServer " + std::to_string(runServer(nullptr, -1)));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--slave") == 0)
        return runSlave(argv[2]);
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <close-time-out> | --slave <report-file>\n", argv[0]);
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t host = fork();
    if (host < 0)
        return 1;
    if (host == 0)
        _exit(runHost(std::atoi(argv[1])));
    int status = 0;
    while (waitpid(host, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    if (WIFSIGNALED(status))
        std::printf("ended signal %d\n", WTERMSIG(status));
    else
        std::printf("ended exit %d\n", WEXITSTATUS(status));
    return 0;
}
