// Two-way calls between two processes over loopback: the project's calls in the binary encoding,
// ZeroC Ice and gRPC (each when built with it, see peers/CallPeer.h) and a plain blocking-socket
// ping-pong, all in one run, their rounds interleaved so that a change in the machine's load falls
// on every system alike. Per system and round: the round-trip time of a call with no arguments
// (median and 99th percentile), the time of a call carrying 1 MiB of bytes, and the CPU time both
// processes spend per small call. Then per-round ratios ours / peer, as the median of the rounds
// with their spread (lowest and highest).
//
//   bench_calls [--rounds=<n>] [--calls=<small calls a round>] [--large-calls=<1 MiB calls a round>]
//               [--cpu=<client cpu>[,<server cpu>]] [--socket-buffers=<bytes>]
//
// --cpu pins this process, which runs every client, to the first cpu and every server process to
// the second (or the first). --socket-buffers sets both cores' "SocketBufferSize" (0: the system
// sizes the buffers); without it they keep the default.
#include "CallPeer.h"
#include "PlainSocketPeer.h"

#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IObjectRegistrar.h"
#include "callbench/CallBenchSkel.h"
#include "callbench/CallBenchStub.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const size_t kLarge = 1 << 20;

// "SocketBufferSize" of both cores; negative: the default.
int g_socketBuffers = -1;

Common::SmartPtr<ZERB::ICore> makeCore()
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setJSONAllowed(false);
    if (g_socketBuffers >= 0)
        config->setSocketBufferSize(g_socketBuffers);
    return ZERB::ICore::createInstance(nullptr, config.get());
}

class BenchServant : public callbench::CallBenchSkeleton
{
public:
    void ping() override {}
    void push(std::vector<unsigned char> const&) override {}
};

void serveOurs(int ready, int done)
{
    const Common::SmartPtr<ZERB::ICore> core = makeCore();
    const Common::SmartPtr<BenchServant> servant(new BenchServant);
    core->activate(servant.get(), __FILE__, __LINE__);
    core->getObjectRegistrar()->registerObject("Bench", servant.get());
    announceAndWait(ready, done, core->startListenService("tcp://127.0.0.1/", nullptr)->getLocalURI());
    core->deactivate(servant.get());
    core->shutdown(false);
}

class OurClient : public ICallClient
{
public:
    explicit OurClient(const std::string& uri) : m_core(makeCore())
    {
        const Common::SmartPtr<ZERB::IObjectRegister> registry(m_core->getRemoteObjectRegister(uri.c_str(), nullptr));
        m_bench = registry->lookupSingleton<callbench::ICallBench>("Bench");
    }
    ~OurClient() override
    {
        m_bench = nullptr;
        m_core->shutdown(false);
    }
    void ping() override { m_bench->ping(); }
    void push(const std::vector<unsigned char>& data) override { m_bench->push(data); }

private:
    Common::SmartPtr<ZERB::ICore> m_core;
    Common::SmartPtr<callbench::ICallBench> m_bench;
};

// The raw side: the peer answers each 1-byte request with a byte, and each 1 MiB block with a byte.
class RawClient : public ICallClient
{
public:
    explicit RawClient(PlainSocketPeer& peer) : m_peer(peer) {}
    void ping() override { m_peer.exchange(1, 1); }
    void push(const std::vector<unsigned char>& data) override { m_peer.exchange(data.size(), 1); }

private:
    PlainSocketPeer& m_peer;
};

// The CPU time all threads of a process have run, in microseconds (the scheduler's own count).
double cpuMicros(pid_t process)
{
    const std::string folder = "/proc/" + std::to_string(process) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks)
        return 0;
    double total = 0;
    while (const dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(folder + "/" + entry->d_name + "/schedstat");
        double nanos = 0;
        if (stat >> nanos)
            total += nanos / 1000;
    }
    ::closedir(tasks);
    return total;
}

struct ServerProcess
{
    pid_t pid = -1;
    int done = -1; // closing it ends the server
    std::string address;
};

// The ends this process keeps of the servers' done pipes: a later server must not hold them, or an
// earlier one would never see its pipe end.
std::vector<int> g_doneEnds;

// Forks a server; REQUIRES: this process has no thread yet.
ServerProcess startServer(const std::function<void(int, int)>& serve)
{
    int ready[2];
    int done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0)
        throw std::runtime_error("cannot make pipes");
    ServerProcess server;
    server.pid = ::fork();
    if (server.pid == 0)
    {
        ::close(ready[0]);
        ::close(done[1]);
        for (const int end : g_doneEnds)
            ::close(end);
        try
        {
            serve(ready[1], done[0]);
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "bench_calls: server: %s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    if (server.pid < 0)
        throw std::runtime_error("cannot fork");
    server.done = done[1];
    g_doneEnds.push_back(done[1]);
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n')
        server.address += c;
    ::close(ready[0]);
    if (server.address.empty())
        throw std::runtime_error("a server did not start");
    return server;
}

void stopServer(ServerProcess& server)
{
    if (server.pid <= 0)
        return;
    ::close(server.done);
    ::waitpid(server.pid, nullptr, 0);
    server.pid = -1;
}

struct System
{
    std::string name;
    pid_t server;
    std::unique_ptr<ICallClient> client;
};

struct Figures
{
    double medianUs;
    double p99Us;
    double largeUs;   // mean time of a 1 MiB call
    double cpuUs;     // CPU of both processes per small call
    double largeCpuUs; // CPU of both processes per 1 MiB call
};

Figures measure(System& system, size_t calls, size_t largeCalls, const std::vector<unsigned char>& block)
{
    std::vector<double> smallUs;
    smallUs.reserve(calls);
    const double cpuStart = cpuMicros(::getpid()) + cpuMicros(system.server);
    for (size_t i = 0; i < calls; ++i)
    {
        const auto start = Clock::now();
        system.client->ping();
        smallUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double cpuSmall = cpuMicros(::getpid()) + cpuMicros(system.server);
    const auto start = Clock::now();
    for (size_t i = 0; i < largeCalls; ++i)
        system.client->push(block);
    const double largeUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const double cpuEnd = cpuMicros(::getpid()) + cpuMicros(system.server);
    std::sort(smallUs.begin(), smallUs.end());
    return Figures{smallUs[smallUs.size() / 2], smallUs[smallUs.size() * 99 / 100], largeUs / largeCalls,
                   (cpuSmall - cpuStart) / calls, (cpuEnd - cpuSmall) / largeCalls};
}

struct Spread
{
    double median, low, high;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return Spread{values[values.size() / 2], values.front(), values.back()};
}

size_t option(int argc, char** argv, const char* name, size_t fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return std::strtoul(argv[i] + prefix.size(), nullptr, 10);
    return fallback;
}

// The cpus of --cpu: client, server; -1 where not given.
std::pair<int, int> cpuOption(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--cpu=", 6) == 0)
        {
            char* rest = nullptr;
            const int client = static_cast<int>(std::strtol(argv[i] + 6, &rest, 10));
            const int server = *rest == ',' ? static_cast<int>(std::strtol(rest + 1, nullptr, 10)) : client;
            return {client, server};
        }
    return {-1, -1};
}

void pinTo(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        std::fprintf(stderr, "bench_calls: cannot pin to cpu %d\n", cpu);
}

void printRatio(const char* what, const std::vector<double>& perRound)
{
    const Spread s = spreadOf(perRound);
    std::printf("  %-34s %6.2f  [%.2f - %.2f]\n", what, s.median, s.low, s.high);
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const size_t rounds = std::max<size_t>(1, option(argc, argv, "rounds", 5));
    const size_t calls = std::max<size_t>(100, option(argc, argv, "calls", 5000));
    const size_t largeCalls = std::max<size_t>(1, option(argc, argv, "large-calls", 100));
    g_socketBuffers = static_cast<int>(option(argc, argv, "socket-buffers", size_t(-1)));
    const std::pair<int, int> cpus = cpuOption(argc, argv);

    log4cxx::BasicConfigurator::configure();
    log4cxx::LogManager::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    // Every server is forked before this process starts its first thread.
    pinTo(cpus.second);
    std::vector<ServerProcess> servers;
    std::vector<std::string> names;
    servers.push_back(startServer(serveOurs));
    names.push_back("ours");
#ifdef VELMO_BENCH_ICE
    servers.push_back(startServer(serveIce));
    names.push_back("Ice");
#endif
#ifdef VELMO_BENCH_GRPC
    servers.push_back(startServer(serveGrpc));
    names.push_back("gRPC");
#endif
    // Last, so that no other server holds its connection; it holds theirs, so it goes first.
    std::unique_ptr<PlainSocketPeer> raw(new PlainSocketPeer);
    pinTo(cpus.first);

    int status = 0;
    try
    {
        std::vector<System> systems;
        systems.push_back(System{"raw TCP", raw->process(), std::unique_ptr<ICallClient>(new RawClient(*raw))});
        for (size_t i = 0; i < servers.size(); ++i)
        {
            std::unique_ptr<ICallClient> client;
            if (names[i] == "ours")
                client.reset(new OurClient(servers[i].address));
#ifdef VELMO_BENCH_ICE
            if (names[i] == "Ice")
                client = connectIce(servers[i].address);
#endif
#ifdef VELMO_BENCH_GRPC
            if (names[i] == "gRPC")
                client = connectGrpc(servers[i].address);
#endif
            systems.push_back(System{names[i], servers[i].pid, std::move(client)});
        }
        const std::vector<unsigned char> block(kLarge, 'x');
        for (System& system : systems)
        {
            for (int i = 0; i < 200; ++i)
                system.client->ping();
            for (int i = 0; i < 3; ++i)
                system.client->push(block);
        }

        // figures[round][system]; each round starts with another system.
        std::vector<std::vector<Figures>> figures(rounds, std::vector<Figures>(systems.size()));
        for (size_t round = 0; round < rounds; ++round)
            for (size_t k = 0; k < systems.size(); ++k)
            {
                const size_t s = (round + k) % systems.size();
                figures[round][s] = measure(systems[s], calls, largeCalls, block);
            }

        std::printf("two processes, loopback; %zu rounds of %zu small and %zu 1 MiB calls; load average at end:",
                    rounds, calls, largeCalls);
        std::ifstream loadavg("/proc/loadavg");
        std::string load;
        std::getline(loadavg, load);
        std::printf(" %s\n", load.c_str());
        std::printf("%-10s %18s %18s %18s %18s %18s\n", "median of", "small p50 us", "small p99 us", "1 MiB us",
                    "1 MiB MB/s", "CPU us/small call");
        for (size_t s = 0; s < systems.size(); ++s)
        {
            std::vector<double> p50, p99, large, mbps, cpu;
            for (size_t round = 0; round < rounds; ++round)
            {
                const Figures& f = figures[round][s];
                p50.push_back(f.medianUs);
                p99.push_back(f.p99Us);
                large.push_back(f.largeUs);
                mbps.push_back(double(kLarge) / f.largeUs);
                cpu.push_back(f.cpuUs);
            }
            std::printf("%-10s %18.1f %18.1f %18.1f %18.1f %18.1f\n", systems[s].name.c_str(), spreadOf(p50).median,
                        spreadOf(p99).median, spreadOf(large).median, spreadOf(mbps).median, spreadOf(cpu).median);
        }
        for (size_t peer = 0; peer < systems.size(); ++peer)
        {
            if (systems[peer].name == "ours")
                continue;
            const size_t ours = 1;
            std::printf("ours / %s, time (per-round ratios: median [lowest - highest]):\n", systems[peer].name.c_str());
            std::vector<double> p50, p99, large, throughput, cpu, largeCpu;
            for (size_t round = 0; round < rounds; ++round)
            {
                const Figures& a = figures[round][ours];
                const Figures& b = figures[round][peer];
                p50.push_back(a.medianUs / b.medianUs);
                p99.push_back(a.p99Us / b.p99Us);
                large.push_back(a.largeUs / b.largeUs);
                throughput.push_back(b.largeUs / a.largeUs);
                cpu.push_back(a.cpuUs / b.cpuUs);
                largeCpu.push_back(a.largeCpuUs / b.largeCpuUs);
            }
            printRatio("small call p50", p50);
            printRatio("small call p99", p99);
            printRatio("1 MiB call", large);
            printRatio("1 MiB throughput (ours / peer)", throughput);
            printRatio("CPU per small call, both sides", cpu);
            printRatio("CPU per 1 MiB call, both sides", largeCpu);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench_calls: %s\n", e.what());
        status = 1;
    }
    raw.reset();
    for (ServerProcess& server : servers)
        stopServer(server);
    return status;
}
