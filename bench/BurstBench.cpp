// An independent burst: many client programs, each a process of its own, start a whole session at
// the same moment, through the gateway and at hosts started directly, in one run.
//
//   bench_burst <bin folder> <rule folder> [--clients=<n>] [--rounds=<n>] [--sessions=own|shared]
//               [--gateway=<model uri> [--gateway-pid=<pid>]] [gateway option...]
//
// Through the gateway: the gateway of <bin folder> runs with the rules of <rule folder> (the
// example rules: "model" starts a model host per client) and listens on 127.0.0.1; n client
// processes (bench_burst_client, beside this program) are started at once, each doing connect,
// handshake, lookup of "Server", createSession, openProject of the test project and close at
// tcp://127.0.0.1:<port>/model, so that every one of them comes from 127.0.0.1, as the programs of
// one client machine do. --gateway names a gateway that runs already instead (its processor time
// and its hosts' are then counted only when --gateway-pid names its process).
//
// Directly, as a script does it: n model hosts are started at once, each
// "q7rapihost --listenuri tcp://127.0.0.1:0" with the further arguments of the "model" rule; as soon
// as a host says where it listens, a client process is started at it and does the same session.
//
// Every process is started as a shell's "&" starts it, with fork and exec from this small
// single-threaded process, which does not wait for the exec: no start waits on another's. With
// --sessions=own (the default) each of them, the gateway, every client and every host started
// directly, leads a session of its own, as programs started independently of each other do (from
// a login, a terminal, a service manager); where the kernel groups the processor's time by session
// (autogroup), each then has a share of its own, as they would. --sessions=shared keeps them all in
// this program's session, as one script that starts everything with "&" does. The times are those
// of the system's monotonic clock, which all processes share, from the burst's common start. The
// routes take turns, the first of each round alternating. Run the whole under taskset to give every
// process the same cores (the gateway, its hosts and the clients inherit them):
// scripts/bench-independent-burst.sh does.
//
// Per round and route: each client's result (openProject answered, since the common start) as p50,
// p99 and the slowest, the failures (and the first few failures' texts), the stages' medians, the
// processor time of the clients, of the hosts and of the gateway itself, how busy the given cores
// were until everything had ended, and the machine's run queue (the kernel's procs_running, every
// 10 ms). The stages: a host's start until it was found listening (through the gateway, from the
// gateway's log line "About to spawn" until its line "initiating connection to" the host's port,
// which its probe's success leads to, both to the millisecond; directly, from the start until the
// starter read the host's line "waiting indefinitely ..."), and directly also its start until its
// main has begun (the exec and the loading of its libraries; until its first line, "starting
// service") and from there until it listens; then the client's own: its process's start until its
// main, its core, lookup (connect, handshake and, through the gateway, everything until its host is
// handed over, then the call), createSession, openProject, close.
// Then per figure the median over the rounds with the lowest and highest, and the ratios
// gateway / direct. Gateway options (e.g. --max-starts-per-address=64, so that none of one address's
// requests is refused) follow the named options. BENCH_BURST_LOG=<file> keeps the gateway's log
// there (emptied first).
#include "BenchOption.h"
#include "GatewayLauncher.h"
#include "Percentile.h"
#include "StartedProgram.h"

#include "selftest/ProcessCounts.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The given cores' busy time and all their time, from /proc/stat, in milliseconds.
struct CoreTimes
{
    double busyMs = 0;
    double allMs = 0;
};

std::vector<int> ownCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int core = 0; core < CPU_SETSIZE; ++core)
            if (CPU_ISSET(core, &set))
                cores.push_back(core);
    return cores;
}

CoreTimes coreTimes(const std::vector<int>& cores)
{
    const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream stat("/proc/stat");
    std::string line;
    CoreTimes times;
    while (std::getline(stat, line))
    {
        int core = -1;
        if (std::sscanf(line.c_str(), "cpu%d", &core) != 1 ||
            std::find(cores.begin(), cores.end(), core) == cores.end())
            continue;
        std::istringstream fields(line.substr(line.find(' ')));
        // user nice system idle iowait irq softirq steal
        double value[8] = {};
        for (double& v : value)
            fields >> v;
        double all = 0;
        for (const double v : value)
            all += v;
        times.allMs += all * msPerTick;
        times.busyMs += (all - value[3] - value[4]) * msPerTick;
    }
    return times;
}

// The machine's running tasks now (all cores), as the kernel counts them.
int runningTasks()
{
    std::ifstream stat("/proc/stat");
    std::string name;
    int value = 0;
    while (stat >> name)
    {
        if (name == "procs_running" && stat >> value)
            return value;
        stat.ignore(1 << 20, '\n');
    }
    return 0;
}

// A process's own processor time and that of its reaped children, from /proc/<pid>/stat.
void processTimes(pid_t pid, double& ownMs, double& childrenMs)
{
    const selftest::ProcessStat stat(pid);
    const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    ownMs = static_cast<double>(stat.userTicks + stat.systemTicks) * msPerTick;
    childrenMs = static_cast<double>(stat.childrenUserTicks + stat.childrenSystemTicks) * msPerTick;
}

// The program of that name in this program's folder.
std::string besideThisProgram(const std::string& name)
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return name;
    std::string self(path, static_cast<size_t>(length));
    return self.substr(0, self.rfind('/') + 1) + name;
}

// The gateway the clients ask for "model": either started here, from the bin folder with the rules
// of the rule folder, listening on 127.0.0.1 at a port the system picks; or one that runs already.
class Gateway
{
public:
    Gateway(const std::string& bin, const std::string& rules, const std::vector<std::string>& options,
            const std::string& keptLog, bool ownSession)
    {
        GatewayLauncher::Settings settings;
        settings.bin = bin;
        settings.ruleFolder = rules;
        settings.options = options;
        settings.keptLog = keptLog;
        settings.ownSession = ownSession;
        m_launched.reset(new GatewayLauncher(settings));
        m_uri = "tcp://127.0.0.1:" + m_launched->port() + "/model";
        m_pid = m_launched->pid();
    }
    // A gateway that runs already, at its model URI; pid 0 when its process is not known (then
    // neither its processor time nor its hosts are counted).
    Gateway(std::string uri, pid_t pid) : m_uri(std::move(uri)), m_pid(pid) {}

    const std::string& uri() const { return m_uri; }
    pid_t pid() const { return m_pid; }
    // Its log and the rolled-over part beside it; none when it runs already.
    std::vector<std::string> logFiles() const
    {
        return m_launched ? m_launched->logFiles() : std::vector<std::string>();
    }

private:
    std::unique_ptr<GatewayLauncher> m_launched;
    std::string m_uri;
    pid_t m_pid = 0;
};

// Steps a client reports, in the order of its "ok" line.
enum Step
{
    Main,
    Core,
    Lookup,
    Session,
    Project,
    Closed,
    Steps
};

// When a host was started, began its main (its first line, "starting service"), listened (its line
// "waiting indefinitely ...") and was found listening by the one who waits for it (directly its
// starter, which reads those lines; through the gateway the gateway's probe, whose time its log
// gives); milliseconds since the burst's start, NaN while not known. Through the gateway only the
// start and the finding are known: the hosts' lines would come through the gateway's output, read
// here late by as much as this process waits for its turn.
struct HostTimes
{
    double startedMs = std::numeric_limits<double>::quiet_NaN();
    double mainMs = std::numeric_limits<double>::quiet_NaN();
    double listensMs = std::numeric_limits<double>::quiet_NaN();
    double foundMs = std::numeric_limits<double>::quiet_NaN();
};

// A client process; directly, first the small process that starts its host and then becomes the
// client.
struct Client
{
    std::unique_ptr<StartedProgram> program;
    double startedMs = 0;      // when the client program began to start
    std::vector<double> times; // of its steps, when it succeeded
    std::string failure;
    bool ended = false;
    double cpuMs = 0;
    // Directly: its host's times and process id, as the starter reported them.
    HostTimes host;
    pid_t hostPid = 0;
};

// One route's burst: what its clients reported and what it cost.
struct Outcome
{
    std::vector<Client> clients;
    std::vector<HostTimes> hosts;
    double endedMs = 0; // every process of the burst had ended
    double clientCpuMs = 0;
    double hostCpuMs = 0;
    double gatewayCpuMs = 0;
    CoreTimes cores;
    double runQueueMean = 0;
    int runQueueMax = 0;
};

// A host's line that says where it starts its service or where it listens: which, and the URI it
// listens at.
enum class HostLine
{
    Other,
    Starting,
    Listening
};

HostLine hostLine(const std::string& line, std::string& uri)
{
    static const std::regex starting("^starting service at 'tcp://");
    static const std::regex listening("session to connect at '(tcp://[^:]+:[0-9]+)'");
    std::smatch match;
    if (std::regex_search(line, starting))
        return HostLine::Starting;
    if (std::regex_search(line, match, listening))
    {
        uri = match[1];
        return HostLine::Listening;
    }
    return HostLine::Other;
}

void noteHostLine(HostTimes& times, HostLine kind, double atMs)
{
    if (kind == HostLine::Starting && std::isnan(times.mainMs))
        times.mainMs = atMs;
    else if (kind == HostLine::Listening && std::isnan(times.listensMs))
        times.listensMs = atMs;
}

long long nanosecondsOf(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Runs a burst of clients, each started by start(index) (which starts a StartedProgram with its output
// through a pipe). The clients' lines: "ok ..." or "failed ..." from the client,
// and directly first "host <pid> <started> <main> <listens>" from the process that started its host
// before it became the client. Returns when every client and every host started directly has ended
// and othersDone() holds, or after 90 s (what still runs is then killed).
//
// This process is the subreaper of what it starts, so that a host started directly comes back to it
// once its client has ended, and is reaped here with its processor time.
class BurstRun
{
public:
    explicit BurstRun(int clients) { m_outcome.clients.resize(static_cast<size_t>(clients)); }

    double sinceStart() const { return msBetween(m_start, Clock::now()); }
    Clock::time_point start() const { return m_start; }

    Outcome run(const std::function<StartedProgram*(size_t)>& start, const std::function<bool()>& othersDone)
    {
        const std::vector<int> cores = ownCores();
        const CoreTimes coresBefore = coreTimes(cores);
        m_start = Clock::now();
        for (size_t i = 0; i < m_outcome.clients.size(); ++i)
        {
            m_outcome.clients[i].startedMs = sinceStart();
            m_outcome.clients[i].program.reset(start(i));
            m_byPid[m_outcome.clients[i].program->pid()] = i;
        }
        double runQueueSum = 0;
        int samples = 0;
        const Clock::time_point deadline = m_start + std::chrono::seconds(90);
        Clock::time_point nextSample = m_start;
        while (Clock::now() < deadline)
        {
            const Clock::time_point now = Clock::now();
            if (now >= nextSample)
            {
                const int running = runningTasks();
                runQueueSum += running;
                m_outcome.runQueueMax = std::max(m_outcome.runQueueMax, running);
                ++samples;
                nextSample = now + std::chrono::milliseconds(10);
            }
            reapChildren();
            if (allEnded() && othersDone())
                break;
            readReady(nextSample);
        }
        m_outcome.endedMs = sinceStart();
        const CoreTimes coresAfter = coreTimes(cores);
        m_outcome.cores.busyMs = coresAfter.busyMs - coresBefore.busyMs;
        m_outcome.cores.allMs = coresAfter.allMs - coresBefore.allMs;
        m_outcome.runQueueMean = samples ? runQueueSum / samples : 0;
        for (Client& client : m_outcome.clients)
        {
            if (!client.ended && client.failure.empty())
                client.failure = "did not end within 90 s";
            client.program.reset();
            m_outcome.clientCpuMs += client.cpuMs;
            if (client.hostPid > 0)
            {
                m_outcome.hosts.push_back(client.host);
                if (!m_reapedHosts.count(client.hostPid))
                    kill(client.hostPid, SIGKILL);
            }
        }
        // Hosts killed just now come back here; each is waited for a short while.
        for (int i = 0; i < 100 && reapChildren(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& host : m_reapedHosts)
            m_outcome.hostCpuMs += host.second;
        return std::move(m_outcome);
    }

private:
    // Reaps every child that has ended: a client (its processor time), or an orphaned host started
    // directly. True while a host started directly has not been reaped.
    bool reapChildren()
    {
        for (;;)
        {
            int status = 0;
            rusage usage{};
            const pid_t pid = wait4(-1, &status, WNOHANG, &usage);
            if (pid <= 0)
                break;
            const double cpuMs = timevalMs(usage.ru_utime) + timevalMs(usage.ru_stime);
            const auto found = m_byPid.find(pid);
            if (found == m_byPid.end())
            {
                m_reapedHosts[pid] = cpuMs;
                continue;
            }
            Client& client = m_outcome.clients[found->second];
            client.program->forget();
            // What it wrote before it ended is read before it counts as ended.
            readOutput(client);
            client.ended = true;
            client.cpuMs = cpuMs;
            if (client.times.empty() && client.failure.empty())
                client.failure = "ended without a result";
        }
        for (const Client& client : m_outcome.clients)
            if (client.hostPid > 0 && !m_reapedHosts.count(client.hostPid))
                return true;
        return false;
    }

    bool allEnded() const
    {
        for (const Client& client : m_outcome.clients)
            if (!client.ended || (client.hostPid > 0 && !m_reapedHosts.count(client.hostPid)))
                return false;
        return true;
    }

    void readOutput(Client& client)
    {
        if (client.program->output() >= 0)
            client.program->read();
        std::string line;
        while (client.program->takeLine(line))
            parseClientLine(client, line);
    }

    void parseClientLine(Client& client, const std::string& line)
    {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "ok")
        {
            double ms = 0;
            while (fields >> ms)
                client.times.push_back(ms);
            if (client.times.size() != Steps)
            {
                client.times.clear();
                client.failure = "a result line without every step: " + line;
            }
        }
        else if (word == "host")
        {
            fields >> client.hostPid >> client.host.startedMs >> client.host.mainMs >> client.host.listensMs;
            client.host.foundMs = client.host.listensMs;
            // The client program begins where its host was found listening.
            client.startedMs = client.host.listensMs;
        }
        else
            client.failure = line;
    }

    // Waits until output comes or the time passes, and reads what came.
    void readReady(Clock::time_point until)
    {
        std::vector<pollfd> readable;
        std::vector<Client*> owners;
        for (Client& client : m_outcome.clients)
            if (client.program && client.program->output() >= 0)
            {
                readable.push_back(pollfd{client.program->output(), POLLIN, 0});
                owners.push_back(&client);
            }
        const int waitMs = std::max(
            1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
        if (poll(readable.data(), readable.size(), waitMs) <= 0)
            return;
        for (size_t i = 0; i < readable.size(); ++i)
        {
            if (readable[i].revents != 0)
                readOutput(*owners[i]);
        }
    }

    Clock::time_point m_start;
    Outcome m_outcome;
    std::map<pid_t, size_t> m_byPid;       // the clients' processes
    std::map<pid_t, double> m_reapedHosts; // hosts started directly, reaped, with their processor time
};

// Milliseconds since the Unix epoch of a log line's local time stamp ("2026-12-16 04:20:45,293 ..."),
// NaN when the line has none.
double logLineEpochMs(const std::string& line)
{
    std::tm fields{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d,%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &ms) != 7)
        return std::numeric_limits<double>::quiet_NaN();
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    fields.tm_isdst = -1;
    return static_cast<double>(std::mktime(&fields)) * 1000.0 + ms;
}

double epochMsNow()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// From the gateway's log, for each port it gave a host: when it started it ("About to spawn", whose
// line holds its arguments, the listen URI among them) and when its probe found it listening (the
// connection to it, "initiating connection to"). Lines before the burst are left out.
void readGatewayLog(const std::vector<std::string>& files, double startEpochMs, std::map<int, HostTimes>& byPort)
{
    static const std::regex spawning(
        "^\\S+ \\S+ \\S+ \\[INFO\\] \\{zerbsvc.CreateProcessAction\\} About to spawn .*'tcp://[^:]+:([0-9]+)'");
    static const std::regex connecting("initiating connection to 'tcp://[^:]+:([0-9]+)'");
    for (const std::string& file : files)
    {
        std::ifstream log(file);
        std::string line;
        while (std::getline(log, line))
        {
            const double atMs = logLineEpochMs(line) - startEpochMs;
            if (std::isnan(atMs) || atMs < -1)
                continue;
            std::smatch match;
            if (std::regex_search(line, match, spawning))
                byPort[std::stoi(match[1])].startedMs = atMs;
            else if (std::regex_search(line, match, connecting))
            {
                HostTimes& times = byPort[std::stoi(match[1])];
                if (std::isnan(times.foundMs))
                    times.foundMs = atMs;
            }
        }
    }
}

Outcome throughGateway(const std::string& clientProgram, const Gateway& gateway, int clients, bool ownSessions)
{
    const pid_t pid = gateway.pid();
    double ownBefore = 0;
    double childrenBefore = 0;
    if (pid > 0)
        processTimes(pid, ownBefore, childrenBefore);
    BurstRun run(clients);
    std::map<int, HostTimes> byPort;
    const double startEpochMs = epochMsNow();
    // The hosts the gateway started for the burst end with their sessions.
    Outcome outcome = run.run(
        [&](size_t) {
            return new StartedProgram({clientProgram, gateway.uri(), std::to_string(nanosecondsOf(run.start()))}, true,
                                      ownSessions);
        },
        [&] { return pid <= 0 || selftest::childCount(pid) <= 0; });
    readGatewayLog(gateway.logFiles(), startEpochMs, byPort);
    for (const auto& host : byPort)
        outcome.hosts.push_back(host.second);
    outcome.gatewayCpuMs = outcome.hostCpuMs = std::numeric_limits<double>::quiet_NaN();
    if (pid > 0)
    {
        double ownAfter = 0;
        double childrenAfter = 0;
        processTimes(pid, ownAfter, childrenAfter);
        outcome.gatewayCpuMs = ownAfter - ownBefore;
        outcome.hostCpuMs = childrenAfter - childrenBefore;
    }
    return outcome;
}

// Directly: each client is started by a small process of its own, as a script's "( start the host;
// read where it listens; start the client ) &" does: this program in its starting mode (see
// startHostThenClient), which starts the host, waits for the line that says where it listens and then
// becomes the client.
Outcome direct(const std::string& clientProgram, const std::vector<std::string>& hostArguments, int clients,
               bool ownSessions)
{
    BurstRun run(clients);
    const std::string self = besideThisProgram("bench_burst");
    return run.run(
        [&](size_t) {
            std::vector<std::string> arguments = {self, "--start-host-then-client",
                                                  std::to_string(nanosecondsOf(run.start())),
                                                  ownSessions ? "own" : "shared", clientProgram};
            arguments.insert(arguments.end(), hostArguments.begin(), hostArguments.end());
            return new StartedProgram(arguments, true, ownSessions);
        },
        [] { return true; });
}

// The starting mode: bench_burst --start-host-then-client <start> <own|shared> <client program> <host
// argument...>. Starts the host (in a session of its own with "own"), its output through a pipe;
// reads its lines until it says where it listens; writes "host <pid> <started> <main> <listens>"
// (milliseconds since start, the common start in nanoseconds of the monotonic clock) and becomes
// the client at that URI. Returns only when it failed (then it has written "failed ...").
int startHostThenClient(int argc, char** argv)
{
    if (argc < 6)
    {
        std::printf("failed start: a command line without the host\n");
        return 1;
    }
    const std::string start = argv[2];
    const bool ownSession = std::string(argv[3]) == "own";
    const std::string clientProgram = argv[4];
    const Clock::time_point common{std::chrono::nanoseconds(std::strtoll(start.c_str(), nullptr, 10))};
    const std::vector<std::string> hostArguments(argv + 5, argv + argc);
    HostTimes times;
    times.startedMs = msBetween(common, Clock::now());
    StartedProgram host(hostArguments, true, ownSession);
    std::string uri;
    while (uri.empty() && host.output() >= 0)
    {
        pollfd readable = {host.output(), POLLIN, 0};
        if (poll(&readable, 1, 30000) <= 0)
            break;
        host.read();
        std::string line;
        while (uri.empty() && host.takeLine(line))
            noteHostLine(times, hostLine(line, uri), msBetween(common, Clock::now()));
    }
    if (uri.empty())
    {
        std::printf("failed host: it did not say where it listens\n");
        return 1;
    }
    std::printf("host %d %.3f %.3f %.3f\n", static_cast<int>(host.pid()), times.startedMs, times.mainMs,
                times.listensMs);
    std::fflush(stdout);
    // The host runs on: once this process, as the client, has ended, it is the bench's to reap.
    host.forget();
    const std::vector<std::string> client = {clientProgram, uri, start};
    const std::vector<char*> clientArgv = argumentVector(client);
    execv(clientArgv[0], clientArgv.data());
    std::printf("failed start: cannot run %s: %s\n", clientProgram.c_str(), std::strerror(errno));
    return 1;
}

// The arguments the "model" rule of the example rules gives a host, with a port of the system's.
std::vector<std::string> hostArguments(const std::string& bin)
{
    return {bin + "/q7rapihost", "--listenuri", "tcp://127.0.0.1:0", "--closetimeout", "30"};
}

// A figure of a route per round.
struct Figures
{
    std::map<std::string, std::vector<double>> byName;
    std::vector<std::string> order;

    void add(const std::string& name, double value)
    {
        if (!byName.count(name))
            order.push_back(name);
        byName[name].push_back(value);
    }
};

// A figure that does not apply to a route (the host's own start through the gateway) is NaN, shown
// as "-".
const double kNotApplicable = std::numeric_limits<double>::quiet_NaN();

void record(Figures& figures, const Outcome& outcome, bool directly)
{
    std::vector<double> results;
    std::map<std::string, std::vector<double>> stages;
    std::vector<std::string> failures;
    for (const Client& client : outcome.clients)
    {
        if (client.times.size() != Steps)
        {
            failures.push_back(client.failure);
            continue;
        }
        const std::vector<double>& t = client.times;
        results.push_back(t[Project]);
        stages["client process start (until main)"].push_back(t[Main] - client.startedMs);
        stages["client core made"].push_back(t[Core] - t[Main]);
        stages["lookup (connect, handshake, call)"].push_back(t[Lookup] - t[Core]);
        stages["createSession"].push_back(t[Session] - t[Lookup]);
        stages["openProject"].push_back(t[Project] - t[Session]);
        stages["close"].push_back(t[Closed] - t[Project]);
    }
    // A stage is counted for the hosts whose both ends are known.
    const auto hostStage = [&](const char* name, double HostTimes::*from, double HostTimes::*to) {
        for (const HostTimes& host : outcome.hosts)
            if (!std::isnan(host.*from) && !std::isnan(host.*to))
                stages[name].push_back(host.*to - host.*from);
    };
    hostStage("host start until its main", &HostTimes::startedMs, &HostTimes::mainMs);
    hostStage("host main until it listens", &HostTimes::mainMs, &HostTimes::listensMs);
    hostStage("host start until found listening", &HostTimes::startedMs, &HostTimes::foundMs);
    figures.add("result p50 ms", percentile(results, 0.5));
    figures.add("result p99 ms", percentile(results, 0.99));
    figures.add("result max ms", results.empty() ? 0 : *std::max_element(results.begin(), results.end()));
    figures.add("failed", static_cast<double>(failures.size()));
    for (const char* name : {"host start until found listening", "host start until its main",
                             "host main until it listens", "client process start (until main)", "client core made",
                             "lookup (connect, handshake, call)", "createSession", "openProject", "close"})
        figures.add(std::string("  ") + name + ", median ms",
                    stages[name].empty() ? kNotApplicable : median(stages[name]));
    figures.add("all ended ms", outcome.endedMs);
    figures.add("cpu clients ms", outcome.clientCpuMs);
    figures.add("cpu hosts ms", outcome.hostCpuMs);
    figures.add("cpu gateway ms", directly ? kNotApplicable : outcome.gatewayCpuMs);
    figures.add("cores busy %", outcome.cores.allMs > 0 ? 100.0 * outcome.cores.busyMs / outcome.cores.allMs : 0);
    figures.add("run queue mean", outcome.runQueueMean);
    figures.add("run queue max", outcome.runQueueMax);
    for (size_t i = 0; i < failures.size() && i < 3; ++i)
        std::printf("    failure (%s): %s\n", directly ? "direct" : "gateway", failures[i].c_str());
}

std::string shown(double value)
{
    if (std::isnan(value))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

void printRound(int round, const Figures& gateway, const Figures& directly)
{
    std::printf("round %d%-42s %12s %12s\n", round + 1, "", "gateway", "direct");
    for (const std::string& name : gateway.order)
        std::printf("  %-48s %12s %12s\n", name.c_str(), shown(gateway.byName.at(name).back()).c_str(),
                    shown(directly.byName.at(name).back()).c_str());
    std::fflush(stdout);
}

std::string spread(const std::vector<double>& values)
{
    std::vector<double> known;
    for (const double value : values)
        if (!std::isnan(value))
            known.push_back(value);
    if (known.empty())
        return "-";
    return shown(median(known)) + " [" + shown(*std::min_element(known.begin(), known.end())) + "-" +
           shown(*std::max_element(known.begin(), known.end())) + "]";
}

void printSummary(int rounds, const Figures& gateway, const Figures& directly)
{
    std::printf("\nover %d rounds: median [lowest-highest]\n", rounds);
    std::printf("  %-48s %-26s %-26s\n", "", "gateway", "direct");
    for (const std::string& name : gateway.order)
        std::printf("  %-48s %-26s %-26s\n", name.c_str(), spread(gateway.byName.at(name)).c_str(),
                    spread(directly.byName.at(name)).c_str());
    for (const char* name : {"result p50 ms", "result p99 ms"})
    {
        std::vector<double> ratios;
        const std::vector<double>& over = gateway.byName.at(name);
        const std::vector<double>& under = directly.byName.at(name);
        for (size_t i = 0; i < over.size(); ++i)
            if (under[i] > 0)
                ratios.push_back(over[i] / under[i]);
        if (ratios.empty())
            continue;
        char text[96];
        std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", median(ratios),
                      *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
        std::printf("  ratio gateway / direct, %-20s %s\n", name, text);
    }
}

// Waits until the machine's running tasks have settled (a burst's exits and the kernel's clean-up
// after it), at most 5 s.
void settle()
{
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 30 && runningTasks() > static_cast<int>(ownCores().size()) + 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--start-host-then-client")
        return startHostThenClient(argc, argv);
    const char* const usage = "usage: bench_burst <bin folder> <rule folder> [--clients=<n>] [--rounds=<n>] "
                              "[--sessions=own|shared] [--gateway=<model uri> [--gateway-pid=<pid>]] "
                              "[gateway option...]\n";
    if (argc < 3)
    {
        std::cerr << usage;
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Hosts started directly outlive the process that started them (it became their client) and
    // come back here to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string bin = argv[1];
    const std::string rules = argv[2];
    int clients = 100;
    int rounds = 5;
    const std::string clientProgram = besideThisProgram("bench_burst_client");
    bool ownSessions = true;
    std::string runningGateway;
    pid_t runningGatewayPid = 0;
    std::vector<std::string> gatewayOptions;
    for (int i = 3; i < argc; ++i)
    {
        const BenchOption option(argv[i]);
        if (option.name == "--clients" && option.positive())
            clients = static_cast<int>(option.number);
        else if (option.name == "--rounds" && option.positive())
            rounds = static_cast<int>(option.number);
        else if (option.name == "--sessions" && (option.value == "own" || option.value == "shared"))
            ownSessions = option.value == "own";
        else if (option.name == "--gateway" && !option.value.empty())
            runningGateway = option.value;
        else if (option.name == "--gateway-pid" && option.positive())
            runningGatewayPid = static_cast<pid_t>(option.number);
        else if (option.name == "--clients" || option.name == "--rounds" || option.name == "--sessions" ||
                 option.name == "--gateway" || option.name == "--gateway-pid")
        {
            std::cerr << usage;
            return 2;
        }
        else
            gatewayOptions.push_back(argv[i]);
    }
    try
    {
        const char* const keptLog = std::getenv("BENCH_BURST_LOG");
        const std::unique_ptr<Gateway> gateway(
            runningGateway.empty() ? new Gateway(bin, rules, gatewayOptions, keptLog ? keptLog : "", ownSessions)
                                   : new Gateway(runningGateway, runningGatewayPid));
        std::string cores;
        for (const int core : ownCores())
            cores += (cores.empty() ? "" : ",") + std::to_string(core);
        double load[3] = {};
        getloadavg(load, 3);
        std::printf("%d independent clients at once, %d rounds, on cores %s, %s; load average %.2f %.2f %.2f\n",
                    clients, rounds, cores.c_str(), ownSessions ? "each process a session of its own" : "one session",
                    load[0], load[1], load[2]);
        Figures throughFigures;
        Figures directFigures;
        for (int round = 0; round < rounds; ++round)
        {
            // The route that goes first alternates, so that neither always meets the other's aftermath.
            for (int turn = 0; turn < 2; ++turn)
            {
                const bool gatewayTurn = (turn == 0) == (round % 2 == 0);
                if (gatewayTurn)
                    record(throughFigures, throughGateway(clientProgram, *gateway, clients, ownSessions), false);
                else
                    record(directFigures, direct(clientProgram, hostArguments(bin), clients, ownSessions), true);
                settle();
            }
            printRound(round, throughFigures, directFigures);
        }
        printSummary(rounds, throughFigures, directFigures);
        getloadavg(load, 3);
        std::printf("load average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_burst: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
