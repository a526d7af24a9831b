// Two-way calls between two processes over loopback: the project's calls in the binary encoding,
// ZeroC Ice and gRPC (each when built with it, see peers/CallPeer.h) and a plain blocking-socket
// ping-pong, all in one run, their rounds interleaved so that a change in the machine's load falls
// on every system alike. Each system's client runs in a process of its own and its server in
// another; this process only starts them, tells the clients what to do and reads the figures. Per
// system and round: the round-trip time of a call with no arguments (median and 99th percentile),
// the time of a call carrying 1 MiB of bytes, and the CPU time each of the two processes spends per
// small call (the kernel's count of the whole process, threads that ended included). Then per-round
// ratios ours / peer, as the median of the rounds with their spread (lowest and highest).
//
//   bench_calls [--rounds=<n>] [--calls=<small calls a round>] [--large-calls=<1 MiB calls a round>]
//               [--cpu=<client cpu>[,<server cpu>]] [--socket-buffers=<bytes>] [--only=<system>[,<system>...]]
//               [--settle-ms=<ms>]
//
// --cpu pins every client process to the first cpu and every server process to the second (or the
// first). --socket-buffers sets both cores' "SocketBufferSize" (0: the system sizes the buffers);
// without it they keep the default. --only runs the systems it lists ("raw TCP", "ours", "Ice", "gRPC"):
// the others' idle processes then share no core with them.
// --settle-ms pauses after the warm-up, once the processes' ids are on standard error, so that a
// tool (perf stat -p) can be attached to one of them.
#include "CallPeer.h"
#include "PlainSocketPeer.h"

#include "Common/SmartPtr.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IObjectRegistrar.h"
#include "callbench/CallBenchSkel.h"
#include "callbench/CallBenchStub.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

void pinTo(int cpu);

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
    explicit RawClient(std::unique_ptr<PlainSocketPeer> peer) : m_peer(std::move(peer)) {}
    void ping() override { m_peer->exchange(1, 1); }
    void push(const std::vector<unsigned char>& data) override { m_peer->exchange(data.size(), 1); }

private:
    std::unique_ptr<PlainSocketPeer> m_peer;
};

// The CPU time a process has used so far, all its threads together, those that ended included, in
// microseconds; NaN once it cannot be read.
double cpuMicros(pid_t process)
{
    clockid_t clock;
    timespec spent;
    if (::clock_getcpuclockid(process, &clock) != 0 || ::clock_gettime(clock, &spent) != 0)
        return NAN;
    return spent.tv_sec * 1e6 + spent.tv_nsec / 1e3;
}

// The ends of pipes this process keeps to its children: a later child must not hold them, or an
// earlier one would never see its pipe end.
std::vector<int> g_keptEnds;

// Forks a child that runs body and exits; its ends of the pipes it is given and those kept for
// earlier children are closed in it. Returns the child's id.
pid_t forkChild(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot fork");
    if (pid > 0)
        return pid;
    for (const int end : g_keptEnds)
        ::close(end);
    try
    {
        body();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench_calls: child %d: %s\n", static_cast<int>(::getpid()), e.what());
        ::_exit(1);
    }
    ::_exit(0);
}

void makePipe(int ends[2])
{
    if (::pipe(ends) != 0)
        throw std::runtime_error("cannot make a pipe");
}

void readAll(int from, void* data, size_t size)
{
    char* at = static_cast<char*>(data);
    while (size > 0)
    {
        const ssize_t got = ::read(from, at, size);
        if (got <= 0)
            throw std::runtime_error("a child process went away");
        at += got;
        size -= static_cast<size_t>(got);
    }
}

void writeAll(int to, const void* data, size_t size)
{
    if (::write(to, data, size) != static_cast<ssize_t>(size))
        throw std::runtime_error("cannot write to a child process");
}

struct ServerProcess
{
    pid_t pid = -1;
    int done = -1; // closing it ends the server
    std::string address;
};

ServerProcess startServer(const std::function<void(int, int)>& serve)
{
    int ready[2];
    int done[2];
    makePipe(ready);
    makePipe(done);
    ServerProcess server;
    server.pid = forkChild([&] {
        ::close(ready[0]);
        ::close(done[1]);
        serve(ready[1], done[0]);
    });
    ::close(ready[1]);
    ::close(done[0]);
    server.done = done[1];
    g_keptEnds.push_back(done[1]);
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

// What this process asks of a client process, and what it answers.
struct Command
{
    char what; // 'w' warm up, 's' small calls, 'l' 1 MiB calls, 'q' end
    uint64_t count;
};

struct Answer
{
    double first;  // 's': median round trip, 'l': mean time of a call; microseconds
    double second; // 's': 99th percentile
};

// A client process: connects (connect names the server's process when it starts one itself), then
// carries out commands until told to end.
void serveCommands(const std::function<std::unique_ptr<ICallClient>(pid_t&)>& connect, int commands, int answers)
{
    pid_t server = 0;
    std::unique_ptr<ICallClient> client = connect(server);
    writeAll(answers, &server, sizeof server);
    const std::vector<unsigned char> block(kLarge, 'x');
    std::vector<double> smallUs;
    Command command;
    for (;;)
    {
        readAll(commands, &command, sizeof command);
        Answer answer{0, 0};
        if (command.what == 'q')
            break;
        if (command.what == 'w')
        {
            for (int i = 0; i < 200; ++i)
                client->ping();
            for (int i = 0; i < 3; ++i)
                client->push(block);
        }
        else if (command.what == 's')
        {
            smallUs.clear();
            smallUs.reserve(command.count);
            for (uint64_t i = 0; i < command.count; ++i)
            {
                const auto start = Clock::now();
                client->ping();
                smallUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            std::sort(smallUs.begin(), smallUs.end());
            answer = Answer{smallUs[smallUs.size() / 2], smallUs[smallUs.size() * 99 / 100]};
        }
        else if (command.what == 'l')
        {
            const auto start = Clock::now();
            for (uint64_t i = 0; i < command.count; ++i)
                client->push(block);
            answer.first = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / command.count;
        }
        writeAll(answers, &answer, sizeof answer);
    }
    client.reset();
}

struct System
{
    std::string name;
    pid_t client = -1;
    pid_t server = -1;
    int commands = -1;
    int answers = -1;

    Answer ask(char what, uint64_t count) const
    {
        const Command command{what, count};
        writeAll(commands, &command, sizeof command);
        Answer answer;
        readAll(answers, &answer, sizeof answer);
        return answer;
    }
    // Both processes' CPU so far, in microseconds.
    std::pair<double, double> cpu() const { return {cpuMicros(client), cpuMicros(server)}; }
};

// Forks the client process of a system, pinned to cpu; server is its server's process, or 0 when the
// client process starts its server itself (and names it).
System startClient(const std::string& name, pid_t server, int cpu,
                   const std::function<std::unique_ptr<ICallClient>(pid_t&)>& connect)
{
    int commands[2];
    int answers[2];
    makePipe(commands);
    makePipe(answers);
    System system;
    system.name = name;
    system.client = forkChild([&] {
        ::close(commands[1]);
        ::close(answers[0]);
        pinTo(cpu);
        serveCommands(connect, commands[0], answers[1]);
    });
    ::close(commands[0]);
    ::close(answers[1]);
    system.commands = commands[1];
    system.answers = answers[0];
    g_keptEnds.push_back(commands[1]);
    g_keptEnds.push_back(answers[0]);
    pid_t started = 0;
    readAll(system.answers, &started, sizeof started);
    system.server = server ? server : started;
    return system;
}

void stopClient(System& system)
{
    if (system.client <= 0)
        return;
    const Command command{'q', 0};
    ::write(system.commands, &command, sizeof command);
    ::close(system.commands);
    ::close(system.answers);
    ::waitpid(system.client, nullptr, 0);
    system.client = -1;
}

struct Figures
{
    double medianUs;
    double p99Us;
    double largeUs;     // mean time of a 1 MiB call
    double clientCpuUs; // CPU of the client process per small call
    double serverCpuUs; // CPU of the server process per small call
    double largeCpuUs;  // CPU of both processes per 1 MiB call
    double cpuUs() const { return clientCpuUs + serverCpuUs; }
};

Figures measure(const System& system, size_t calls, size_t largeCalls)
{
    const std::pair<double, double> start = system.cpu();
    const Answer small = system.ask('s', calls);
    const std::pair<double, double> afterSmall = system.cpu();
    const Answer large = system.ask('l', largeCalls);
    const std::pair<double, double> end = system.cpu();
    return Figures{small.first,
                   small.second,
                   large.first,
                   (afterSmall.first - start.first) / calls,
                   (afterSmall.second - start.second) / calls,
                   (end.first + end.second - afterSmall.first - afterSmall.second) / largeCalls};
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

std::string textOption(int argc, char** argv, const char* name)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return argv[i] + prefix.size();
    return std::string();
}

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const size_t rounds = std::max<size_t>(1, option(argc, argv, "rounds", 5));
    const size_t calls = std::max<size_t>(100, option(argc, argv, "calls", 5000));
    const size_t largeCalls = std::max<size_t>(1, option(argc, argv, "large-calls", 100));
    const size_t settleMs = option(argc, argv, "settle-ms", 0);
    const std::string only = textOption(argc, argv, "only");
    g_socketBuffers = static_cast<int>(option(argc, argv, "socket-buffers", size_t(-1)));
    const std::pair<int, int> cpus = cpuOption(argc, argv);
    const auto wanted = [&only](const char* name) {
        return only.empty() || ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos;
    };

    log4cxx::BasicConfigurator::configure();
    log4cxx::LogManager::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    // This process never starts a thread: every child is forked from it alone.
    std::vector<ServerProcess> servers;
    std::vector<System> systems;
    int status = 0;
    try
    {
        pinTo(cpus.second);
        if (wanted("raw TCP"))
        {
            // The raw client process starts its own peer, pinned as the servers are.
            const std::pair<int, int> pins = cpus;
            systems.push_back(startClient("raw TCP", 0, -1, [pins](pid_t& server) {
                std::unique_ptr<PlainSocketPeer> peer(new PlainSocketPeer);
                server = peer->process();
                pinTo(pins.first);
                return std::unique_ptr<ICallClient>(new RawClient(std::move(peer)));
            }));
        }
        struct Peer
        {
            const char* name;
            std::function<void(int, int)> serve;
            std::function<std::unique_ptr<ICallClient>(const std::string&)> connect;
        };
        std::vector<Peer> peers;
        peers.push_back(Peer{"ours", serveOurs, [](const std::string& address) {
                                 return std::unique_ptr<ICallClient>(new OurClient(address));
                             }});
#ifdef VELMO_BENCH_ICE
        peers.push_back(Peer{"Ice", serveIce, connectIce});
#endif
#ifdef VELMO_BENCH_GRPC
        peers.push_back(Peer{"gRPC", serveGrpc, connectGrpc});
#endif
        for (const Peer& peer : peers)
        {
            if (!wanted(peer.name))
                continue;
            servers.push_back(startServer(peer.serve));
            const std::string address = servers.back().address;
            const auto connect = peer.connect;
            systems.push_back(startClient(peer.name, servers.back().pid, cpus.first,
                                          [connect, address](pid_t&) { return connect(address); }));
        }
        if (systems.empty())
            throw std::runtime_error("no system among " + only);
        for (const System& system : systems)
        {
            system.ask('w', 0);
            std::fprintf(stderr, "bench_calls: %s: client process %d, server process %d\n", system.name.c_str(),
                         static_cast<int>(system.client), static_cast<int>(system.server));
        }
        if (settleMs > 0)
            ::usleep(static_cast<useconds_t>(settleMs * 1000));

        // figures[round][system]; each round starts with another system.
        std::vector<std::vector<Figures>> figures(rounds, std::vector<Figures>(systems.size()));
        for (size_t round = 0; round < rounds; ++round)
            for (size_t k = 0; k < systems.size(); ++k)
            {
                const size_t s = (round + k) % systems.size();
                figures[round][s] = measure(systems[s], calls, largeCalls);
            }

        std::printf("two processes, loopback; %zu rounds of %zu small and %zu 1 MiB calls; load average at end:",
                    rounds, calls, largeCalls);
        std::ifstream loadavg("/proc/loadavg");
        std::string load;
        std::getline(loadavg, load);
        std::printf(" %s\n", load.c_str());
        std::printf("%-10s %14s %14s %14s %14s %14s %14s %14s\n", "median of", "small p50 us", "small p99 us",
                    "1 MiB us", "1 MiB MB/s", "CPU us/call", "client CPU us", "server CPU us");
        for (size_t s = 0; s < systems.size(); ++s)
        {
            std::vector<double> p50, p99, large, mbps, cpu, clientCpu, serverCpu;
            for (size_t round = 0; round < rounds; ++round)
            {
                const Figures& f = figures[round][s];
                p50.push_back(f.medianUs);
                p99.push_back(f.p99Us);
                large.push_back(f.largeUs);
                mbps.push_back(double(kLarge) / f.largeUs);
                cpu.push_back(f.cpuUs());
                clientCpu.push_back(f.clientCpuUs);
                serverCpu.push_back(f.serverCpuUs);
            }
            std::printf("%-10s %14.1f %14.1f %14.1f %14.1f %14.1f %14.1f %14.1f\n", systems[s].name.c_str(),
                        spreadOf(p50).median, spreadOf(p99).median, spreadOf(large).median, spreadOf(mbps).median,
                        spreadOf(cpu).median, spreadOf(clientCpu).median, spreadOf(serverCpu).median);
        }
        size_t ours = systems.size();
        for (size_t s = 0; s < systems.size(); ++s)
            if (systems[s].name == "ours")
                ours = s;
        for (size_t peer = 0; peer < systems.size() && ours < systems.size(); ++peer)
        {
            if (peer == ours)
                continue;
            std::printf("ours / %s, time (per-round ratios: median [lowest - highest]):\n", systems[peer].name.c_str());
            std::vector<double> p50, p99, large, throughput, cpu, serverCpu, largeCpu;
            for (size_t round = 0; round < rounds; ++round)
            {
                const Figures& a = figures[round][ours];
                const Figures& b = figures[round][peer];
                p50.push_back(a.medianUs / b.medianUs);
                p99.push_back(a.p99Us / b.p99Us);
                large.push_back(a.largeUs / b.largeUs);
                throughput.push_back(b.largeUs / a.largeUs);
                cpu.push_back(a.cpuUs() / b.cpuUs());
                serverCpu.push_back(a.serverCpuUs / b.serverCpuUs);
                largeCpu.push_back(a.largeCpuUs / b.largeCpuUs);
            }
            printRatio("small call p50", p50);
            printRatio("small call p99", p99);
            printRatio("1 MiB call", large);
            printRatio("1 MiB throughput (ours / peer)", throughput);
            printRatio("CPU per small call, both sides", cpu);
            printRatio("CPU per small call, server", serverCpu);
            printRatio("CPU per 1 MiB call, both sides", largeCpu);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench_calls: %s\n", e.what());
        status = 1;
    }
    for (System& system : systems)
        stopClient(system);
    for (ServerProcess& server : servers)
        stopServer(server);
    return status;
}
