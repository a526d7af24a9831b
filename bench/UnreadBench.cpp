// What a model host holds for a client that asks and never reads.
//
//   bench_unread [--requests=<n>] [--rounds=<n>] [--encoding=binary|json|both] [--transmit-size=<bytes>]
//                [--wait=<seconds>] [--host-config=<file>] [--host=<q7rapihost>]...
//
// Each round, for each encoding in turn: starts a model host (q7rapihost listening on 127.0.0.1 over
// the in-memory test engine) and a client in a process of its own that offers only that encoding,
// opens the test project with MaxTransmitSize --transmit-size (10000), sends --requests one-way
// getLabels of the set S (2000) and stops itself (SIGSTOP) without reading another byte. This
// process reads the host's resident size (VmRSS) every 20 ms from just before the requests for
// --wait seconds (15) or until the host has ended, and notes when the host reports the end of its
// session ("stopping service": the host closed the connection it could not write to). Printed per
// round: the growth of the resident size at its highest and at the last reading, and the seconds
// from the last request to the close; then, per encoding, the median with the lowest and highest
// of the rounds (3), and the load average before and after. --host-config hands the host an
// invocation core configuration (--zerbconfig), e.g. a longer "InvocationTimeout" that keeps the
// full queue for a look at the host's heap. Each --host runs that model host program (a copy of
// another build, with its lib/ beside its bin/) in place of this build's, in turns within each
// round, so that two builds are compared on the same load.
#include "BenchOption.h"
#include "RAPI/rapi.h"
#include "RAPI/rapiSkel.h"
#include "RAPI/rapiStub.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/ISkeletonObject.h"

#include "Common/SmartPtr.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Common::SmartPtr;

struct Options
{
    int requests = 2000;
    int rounds = 3;
    std::vector<std::string> encodings{"binary", "json"};
    int transmitSize = 10000;
    int waitSeconds = 15;
    std::string hostConfig;         // empty: the host's defaults
    std::vector<std::string> hosts; // empty: this build's
};

// What one round found.
struct Round
{
    long idleKiB = -1;
    long peakGrowthKiB = 0;
    long lastGrowthKiB = 0;
    double closeSeconds = -1; // from the last request; negative: no close seen
};

long statusField(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const size_t length = std::strlen(field);
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
    return -1;
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Reads what is there of fd into pending, waiting up to ms for it; false at its end.
bool readSome(int fd, std::string& pending, int ms)
{
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, ms) <= 0)
        return true;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    pending.append(buffer, size_t(got));
    return true;
}

// The client's side: everything up to the stop, in a process of its own; never returns.
[[noreturn]] void runClient(const std::string& uri, const std::string& encoding, const Options& options, int report,
                            int go)
{
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setJSONAllowed(encoding == "json");
    config->setBinaryAllowed(encoding == "binary");
    const SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, config.get()));
    // Label blocks would come here; none is read once the client has stopped.
    class Labels : public virtual RAPI::ElementSpaceCallBackSkeleton
    {
    public:
        void onElementNames(int const&, int const&, int const&, std::vector<std::string> const&,
                            RAPI::Status const&) override
        {
        }
        void newElementNumbers(int const&, std::vector<int> const&, RAPI::Status const&) override {}
    };
    try
    {
        const SmartPtr<ZERB::IObjectRegister> registry(core->getRemoteObjectRegister(uri.c_str(), nullptr));
        const SmartPtr<RAPI::IServer> server(registry->lookupSingleton<RAPI::IServer>("Server"));
        if (!server)
            throw std::runtime_error("nothing published as \"Server\" at " + uri);
        RAPI::Status status;
        const SmartPtr<RAPI::ISession> session(server->createSession("1.0", nullptr, status));
        if (!session || status.flags != 0)
            throw std::runtime_error("createSession failed");
        RAPI::SessionOptions sessionOptions;
        sessionOptions.MaxTransmitSize = options.transmitSize;
        session->openProject("model", sessionOptions, status);
        if (status.flags != 0)
            throw std::runtime_error("openProject failed");
        const SmartPtr<Labels> labels(new Labels);
        core->activate(labels.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::IElementSpace> space(session->getElementSpace("S", labels.get(), status));
        if (!space || status.flags != 0)
            throw std::runtime_error("getElementSpace S failed");
        char byte = 'o';
        if (write(report, &byte, 1) != 1 || read(go, &byte, 1) != 1)
            std::_Exit(1);
        for (int requestNr = 0; requestNr < options.requests; ++requestNr)
            space->getLabels(requestNr);
        byte = 's';
        if (write(report, &byte, 1) != 1)
            std::_Exit(1);
        raise(SIGSTOP);
        for (;;)
            pause(); // until this process's parent kills it
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_unread client: %s\n", error.what());
        std::_Exit(1);
    }
}

// Kills child unless it has ended within wait; reaps it.
void endChild(pid_t child, std::chrono::milliseconds wait)
{
    const Clock::time_point deadline = Clock::now() + wait;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0)
    {
        if (Clock::now() >= deadline)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Round runRound(const std::string& hostProgram, const std::string& encoding, const Options& options)
{
    int hostOut[2];
    if (pipe(hostOut) != 0)
        throw std::runtime_error("pipe");
    const pid_t host = fork();
    if (host < 0)
        throw std::runtime_error("fork");
    if (host == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(hostOut[1], STDOUT_FILENO);
        close(hostOut[0]);
        close(hostOut[1]);
        setenv("LD_LIBRARY_PATH", VELMO_MOCK_ENGINE_DIR, 1);
        std::vector<const char*> arguments{hostProgram.c_str(), "--listenuri", "tcp://127.0.0.1:0"};
        if (!options.hostConfig.empty())
            arguments.insert(arguments.end(), {"--zerbconfig", options.hostConfig.c_str()});
        arguments.push_back(nullptr);
        execv(hostProgram.c_str(), const_cast<char* const*>(arguments.data()));
        _exit(127);
    }
    close(hostOut[1]);
    // "waiting indefinitely for session to connect at '<uri>' and next disconnect"
    std::string said;
    std::string uri;
    const Clock::time_point started = Clock::now();
    const std::string marker = "connect at '";
    while (uri.empty())
    {
        const size_t at = said.find(marker);
        const size_t end = at == std::string::npos ? at : said.find('\'', at + marker.size());
        if (end != std::string::npos)
            uri = said.substr(at + marker.size(), end - at - marker.size());
        else if (!readSome(hostOut[0], said, 100) || Clock::now() - started > std::chrono::seconds(30))
            throw std::runtime_error("the model host reported no URI: " + said);
    }

    int report[2];
    int go[2];
    if (pipe(report) != 0 || pipe(go) != 0)
        throw std::runtime_error("pipe");
    const pid_t client = fork();
    if (client < 0)
        throw std::runtime_error("fork");
    if (client == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(hostOut[0]);
        close(report[0]);
        close(go[1]);
        runClient(uri, encoding, options, report[1], go[0]);
    }
    close(report[1]);
    close(go[0]);

    Round round;
    char byte = 0;
    if (read(report[0], &byte, 1) != 1 || byte != 'o')
        throw std::runtime_error("the client did not open its session");
    round.idleKiB = statusField(host, "VmRSS");
    byte = 'g';
    if (write(go[1], &byte, 1) != 1 || read(report[0], &byte, 1) != 1 || byte != 's')
        throw std::runtime_error("the client did not send its requests");
    const Clock::time_point sent = Clock::now();
    if (!options.hostConfig.empty())
    {
        std::printf("  host %d has the requests\n", static_cast<int>(host));
        std::fflush(stdout);
    }
    const Clock::time_point until = sent + std::chrono::seconds(options.waitSeconds);
    said.clear();
    bool hostOutOpen = true;
    while (Clock::now() < until)
    {
        const long resident = statusField(host, "VmRSS");
        if (resident < 0)
            break; // the host has ended
        round.peakGrowthKiB = std::max(round.peakGrowthKiB, resident - round.idleKiB);
        round.lastGrowthKiB = resident - round.idleKiB;
        if (hostOutOpen)
            hostOutOpen = readSome(hostOut[0], said, 20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (round.closeSeconds < 0 && said.find("stopping service") != std::string::npos)
            round.closeSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
    }
    kill(client, SIGKILL);
    endChild(client, std::chrono::milliseconds(0));
    endChild(host, std::chrono::seconds(10));
    close(hostOut[0]);
    close(report[0]);
    close(go[1]);
    return round;
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const BenchOption option(argv[i]);
        const std::string& name = option.name;
        const std::string& value = option.value;
        const long number = option.number;
        const bool positive = option.positive();
        if (name == "--requests" && positive)
            options.requests = int(number);
        else if (name == "--rounds" && positive)
            options.rounds = int(number);
        else if (name == "--transmit-size" && positive && number >= 4)
            options.transmitSize = int(number);
        else if (name == "--wait" && positive)
            options.waitSeconds = int(number);
        else if (name == "--encoding" && (value == "binary" || value == "json"))
            options.encodings = {value};
        else if (name == "--host" && !value.empty())
            options.hosts.push_back(value);
        else if (name == "--host-config" && !value.empty())
            options.hostConfig = value;
        else if (name == "--encoding" && value == "both")
            options.encodings = {"binary", "json"};
        else
            return false;
    }
    return true;
}

double mb(long kib)
{
    return double(kib) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseOptions(argc, argv, options))
    {
        std::fprintf(stderr, "usage: bench_unread [--requests=<n>] [--rounds=<n>] [--encoding=binary|json|both] "
                             "[--transmit-size=<bytes>] [--wait=<seconds>] [--host-config=<file>] "
                             "[--host=<q7rapihost>]...\n");
        return 2;
    }
    std::printf("%d one-way getLabels of S, MaxTransmitSize %d, readings for %d s; load average %s\n", options.requests,
                options.transmitSize, options.waitSeconds, loadAverage().c_str());
    std::fflush(stdout);
    if (options.hosts.empty())
        options.hosts.push_back(VELMO_MODEL_HOST);
    for (size_t h = 0; h < options.hosts.size(); ++h)
        std::printf("host %zu: %s\n", h + 1, options.hosts[h].c_str());
    // By host, then by encoding.
    std::vector<std::vector<std::vector<Round>>> rounds(options.hosts.size(),
                                                        std::vector<std::vector<Round>>(options.encodings.size()));
    try
    {
        for (int round = 0; round < options.rounds; ++round)
            for (size_t e = 0; e < options.encodings.size(); ++e)
                for (size_t h = 0; h < options.hosts.size(); ++h)
                {
                    const Round found = runRound(options.hosts[h], options.encodings[e], options);
                    rounds[h][e].push_back(found);
                    std::printf("  round %d host %zu %-6s idle %6.1f MB  growth: highest %7.1f MB, last %7.1f MB  "
                                "close %s\n",
                                round + 1, h + 1, options.encodings[e].c_str(), mb(found.idleKiB),
                                mb(found.peakGrowthKiB), mb(found.lastGrowthKiB),
                                found.closeSeconds < 0
                                    ? "not seen"
                                    : (std::to_string(found.closeSeconds).substr(0, 5) + " s").c_str());
                    std::fflush(stdout);
                }
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_unread: %s\n", error.what());
        return 1;
    }
    for (size_t h = 0; h < options.hosts.size(); ++h)
        for (size_t e = 0; e < options.encodings.size(); ++e)
        {
            std::vector<long> peaks;
            std::vector<double> closes;
            for (const Round& round : rounds[h][e])
            {
                peaks.push_back(round.peakGrowthKiB);
                closes.push_back(round.closeSeconds);
            }
            std::sort(peaks.begin(), peaks.end());
            std::sort(closes.begin(), closes.end());
            std::printf("host %zu %-6s highest growth: median %.1f MB (lowest %.1f, highest %.1f); close after median "
                        "%.2f s (%.2f to %.2f; -1: not seen)\n",
                        h + 1, options.encodings[e].c_str(), mb(peaks[peaks.size() / 2]), mb(peaks.front()),
                        mb(peaks.back()), closes[closes.size() / 2], closes.front(), closes.back());
        }
    std::printf("load average %s\n", loadAverage().c_str());
    return 0;
}
