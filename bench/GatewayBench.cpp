// Session start through the gateway against starting the model host directly.
//
//   bench_gateway <bin folder> [rounds]
//
// Through the gateway: a client asks the gateway for "model", which starts a host and relays the
// client to it; timed from the lookup of "Server" until createSession has answered. Direct: the
// client starts the host itself, reads the URI it prints, connects and creates the session; timed
// from the start of the host. Each round closes its session and waits for the host to end. Prints
// p50 and p99 of both and their ratio.
#include "RAPI/rapi.h"
#include "RAPI/rapiStub.h"

#include "ZERB/ICore.h"
#include "ZERB/IConfig.h"
#include "ZERB/IObjectRegister.h"

#include "Common/SmartPtr.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A started program whose standard output is read line by line.
class Program
{
public:
    explicit Program(const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = fdopen(out[0], "r");
    }
    ~Program()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            wait();
        }
        fclose(m_out);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first captured group of the first line matching pattern.
    std::string readUntil(const std::string& pattern)
    {
        const std::regex expression(pattern);
        char line[4096];
        while (std::fgets(line, sizeof line, m_out))
        {
            std::smatch match;
            const std::string text(line);
            if (std::regex_search(text, match, expression))
                return match[1];
        }
        throw std::runtime_error("the program ended without printing " + pattern);
    }
    void interrupt() { kill(m_pid, SIGINT); }
    int wait()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

Common::SmartPtr<ZERB::ICore> clientCore()
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    return ZERB::ICore::createInstance(nullptr, config.get());
}

// Looks up "Server" at uri and creates a session; returns once it is ready, then closes it.
double sessionStart(ZERB::ICore& core, const std::string& uri, Clock::time_point start)
{
    const Common::SmartPtr<ZERB::IObjectRegister> registry(core.getRemoteObjectRegister(uri.c_str(), nullptr));
    const Common::SmartPtr<RAPI::IServer> server = registry->lookupSingleton<RAPI::IServer>("Server");
    RAPI::Status status;
    const Common::SmartPtr<RAPI::ISession> session(server->createSession("1.0", nullptr, status));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!session)
        throw std::runtime_error("no session at " + uri);
    session->close(status);
    return ms;
}

double percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: bench_gateway <bin folder> [rounds]\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string bin = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());

    char folderTemplate[] = "/tmp/velmo-bench-gateway-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    const std::string rule = folder + "/model.rule";
    std::ofstream(rule) << "{\"Name\": \"model\", \"Match\": {\"Resource\": \"/?model\"}, \"Action\": {\"Type\": "
                           "\"CreateProcess\", \"Options\": {\"Arguments\": [\"${ServerPath}/bin/q7rapihost\", "
                           "\"--listenuri\", \"tcp://127.0.0.1:${ListenPort}\"]}}}\n";

    std::vector<double> relayed;
    std::vector<double> direct;
    {
        Program gateway({bin + "/velmosdksrv", "-l", "tcp://127.0.0.1:0/", "-r", folder, "--logfile", "", "-p",
                         folder + "/gw.pid"});
        const std::string port = gateway.readUntil("listening on 'tcp://[^:]+:([0-9]+)'");
        for (int round = 0; round < rounds; ++round)
        {
            const Common::SmartPtr<ZERB::ICore> core = clientCore();
            relayed.push_back(sessionStart(*core, "tcp://127.0.0.1:" + port + "/model", Clock::now()));
            core->shutdown(false);

            const Common::SmartPtr<ZERB::ICore> directCore = clientCore();
            const Clock::time_point start = Clock::now();
            Program host({bin + "/q7rapihost"});
            const std::string hostPort = host.readUntil("session to connect at 'tcp://[^:]+:([0-9]+)'");
            direct.push_back(sessionStart(*directCore, "tcp://127.0.0.1:" + hostPort, start));
            directCore->shutdown(false);
            host.wait();
        }
        gateway.interrupt();
        gateway.wait();
    }
    std::remove(rule.c_str());
    std::remove((folder + "/gw.pid").c_str());
    rmdir(folder.c_str());

    std::printf("session start, %d rounds      p50 ms   p99 ms\n", rounds);
    std::printf("through the gateway        %8.2f %8.2f\n", percentile(relayed, 0.5), percentile(relayed, 0.99));
    std::printf("host started directly      %8.2f %8.2f\n", percentile(direct, 0.5), percentile(direct, 0.99));
    std::printf("ratio gateway / direct     %8.2f %8.2f\n", percentile(relayed, 0.5) / percentile(direct, 0.5),
                percentile(relayed, 0.99) / percentile(direct, 0.99));
    return 0;
}
