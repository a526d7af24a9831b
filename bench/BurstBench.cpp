// An independent burst: many client programs, each a process of its own, start a whole session at
// the same moment, through the gateway and at hosts started directly, in one run.
//
//   bench_burst <bin folder> <rule folder> [--clients=<n>] [--rounds=<n>] [--client=<program>]
//               [gateway option...]
//
// Through the gateway: the gateway of <bin folder> runs with the rules of <rule folder> (the
// example rules: "model" starts a model host per client) and listens on 127.0.0.1; n client
// processes (bench_burst_client, beside this program) are started at once, each doing connect,
// handshake, lookup of "Server", createSession, openProject of the test project and close at
// tcp://127.0.0.1:<port>/model, so that every one of them comes from 127.0.0.1, as the programs of
// one client machine do.
//
// Directly, as a script does it: n model hosts are started at once, each
// "q7rapihost --listenuri tcp://127.0.0.1:0" with the further arguments of the "model" rule; as soon
// as a host says where it listens, a client process is started at it and does the same session.
//
// Every process is started as a shell's "&" starts it, with fork and exec from this small
// single-threaded process, which does not wait for the exec: no start waits on another's. The
// times are those of the system's monotonic clock, which all processes share, from the burst's
// common start. The routes take turns, the first of each round alternating. Run the whole under
// taskset to give every process the same cores (the gateway, its hosts and the clients inherit
// them): scripts/bench-independent-burst.sh does.
//
// Per round and route: each client's result (openProject answered, since the common start) as p50,
// p99 and the slowest, the failures (and the first few failures' texts), the stages' medians (the
// client process's start until its main, its core, lookup, createSession, openProject; directly also
// the host's start until it said where it listens), the processor time of the clients, of the hosts
// and of the gateway itself, how busy the given cores were until everything had ended, and the
// machine's run queue (the kernel's procs_running, every 10 ms). Then per figure the median over the
// rounds with the lowest and highest, and the ratios gateway / direct. Gateway options (e.g.
// --max-starts-per-address=64, so that none of one address's requests is refused) follow the
// named options. BENCH_BURST_LOG=<file> keeps the gateway's log there (emptied first).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

double tvMs(const timeval& value)
{
    return value.tv_sec * 1000.0 + value.tv_usec / 1000.0;
}

// A program started as a shell starts one in the background: fork and exec, with nothing waited
// for. Its standard input is /dev/null; its standard output comes through a pipe when asked for,
// else goes to /dev/null, as does its standard error. Killed, unless reaped, and reaped when this
// goes.
class Started
{
public:
    Started(const std::vector<std::string>& arguments, bool captureOutput)
    {
        int output[2] = {-1, -1};
        if (captureOutput && pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            // Only async-signal-safe calls until the exec.
            const int none = open("/dev/null", O_RDWR);
            dup2(none, 0);
            dup2(captureOutput ? output[1] : none, 1);
            dup2(none, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (captureOutput)
            close(output[1]);
        if (m_pid < 0)
        {
            if (captureOutput)
                close(output[0]);
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        m_output = output[0];
        if (m_output >= 0)
            fcntl(m_output, F_SETFL, O_NONBLOCK);
    }
    ~Started()
    {
        if (m_output >= 0)
            close(m_output);
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return m_pid; }
    // The output's descriptor until its end has been read; -1 after.
    int output() const { return m_output; }

    // Reads what has come; true once the output has ended (its descriptor is closed then).
    bool read()
    {
        char buffer[4096];
        for (;;)
        {
            const ssize_t got = ::read(m_output, buffer, sizeof buffer);
            if (got > 0)
            {
                m_text.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return false;
            close(m_output);
            m_output = -1;
            return true;
        }
    }

    // The next whole line of the output, without its end; false when none has come whole.
    bool takeLine(std::string& line)
    {
        const size_t end = m_text.find('\n');
        if (end == std::string::npos)
            return false;
        line = m_text.substr(0, end);
        m_text.erase(0, end + 1);
        return true;
    }

    // Reaps the program if it has ended; true once it has, with its processor time in cpuMs.
    bool reap(double& cpuMs, bool wait = false)
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        rusage usage{};
        if (wait4(m_pid, &status, wait ? 0 : WNOHANG, &usage) != m_pid)
            return false;
        m_pid = -1;
        cpuMs = tvMs(usage.ru_utime) + tvMs(usage.ru_stime);
        return true;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
};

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
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ownMs = childrenMs = 0;
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // From the state (field 3): utime is field 14, stime 15, cutime 16, cstime 17.
    std::vector<double> values;
    while (fields >> field && values.size() < 15)
        values.push_back(std::atof(field.c_str()));
    if (values.size() < 15)
        return;
    const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    ownMs = (values[11] + values[12]) * msPerTick;
    childrenMs = (values[13] + values[14]) * msPerTick;
}

// The processes whose parent is pid.
int childrenOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int count = 0;
    std::string child;
    while (file >> child)
        ++count;
    return count;
}

// The gateway of the bin folder with the rules of the rule folder, listening on 127.0.0.1 at a port
// the system picks; stopped by SIGINT as its users stop it (killed after 10 s).
class Gateway
{
public:
    Gateway(const std::string& bin, const std::string& rules, const std::vector<std::string>& options,
            const std::string& keptLog)
    {
        char folderTemplate[] = "/tmp/velmo-bench-burst-XXXXXX";
        if (!mkdtemp(folderTemplate))
            throw std::runtime_error("cannot make a temporary folder");
        m_folder = folderTemplate;
        m_log = keptLog.empty() ? m_folder + "/gw.log" : keptLog;
        if (!std::ofstream(m_log, std::ios::trunc))
            throw std::runtime_error("cannot write the gateway's log to '" + m_log + "'");
        std::vector<std::string> arguments = {bin + "/velmosdksrv", "-l", "tcp://127.0.0.1:0/", "-r", rules,
                                              "--logfile",          m_log};
        arguments.insert(arguments.end(), options.begin(), options.end());
        m_program.reset(new Started(arguments, false));
        const std::regex listening("listening on 'tcp://[^:]+:([0-9]+)");
        for (int i = 0; i < 1000 && m_port.empty(); ++i)
        {
            std::ifstream log(m_log);
            std::string line;
            std::smatch match;
            while (m_port.empty() && std::getline(log, line))
                if (std::regex_search(line, match, listening))
                    m_port = match[1];
            if (m_port.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_port.empty())
        {
            stop();
            throw std::runtime_error("the gateway did not listen within 10 s; its log: " + m_log);
        }
    }
    ~Gateway()
    {
        stop();
        if (m_log == m_folder + "/gw.log")
        {
            std::remove(m_log.c_str());
            std::remove((m_log + ".1").c_str());
        }
        rmdir(m_folder.c_str());
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    std::string uri() const { return "tcp://127.0.0.1:" + m_port + "/model"; }
    pid_t pid() const { return m_program->pid(); }

private:
    void stop()
    {
        if (!m_program)
            return;
        kill(m_program->pid(), SIGINT);
        double cpuMs = 0;
        for (int i = 0; i < 1000 && !m_program->reap(cpuMs); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_program.reset();
    }

    std::string m_folder;
    std::string m_log;
    std::string m_port;
    std::unique_ptr<Started> m_program;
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

struct Client
{
    std::unique_ptr<Started> program;
    double startedMs = 0;      // when it was started
    double hostListensMs = -1; // directly: when its host said where it listens
    std::vector<double> times; // of its steps, when it succeeded
    std::string failure;
    bool ended = false;
    double cpuMs = 0;
};

struct Host
{
    std::unique_ptr<Started> program;
    bool listens = false;
    bool ended = false;
    double cpuMs = 0;
};

// One route's burst: what its clients reported and what it cost.
struct Outcome
{
    std::vector<Client> clients;
    double endedMs = 0; // every process of the burst had ended
    double clientCpuMs = 0;
    double hostCpuMs = 0;
    double gatewayCpuMs = 0;
    CoreTimes cores;
    double runQueueMean = 0;
    int runQueueMax = 0;
};

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

double median(const std::vector<double>& samples)
{
    return percentile(samples, 0.5);
}

// Runs a burst: start() starts its first processes (the clients, or the hosts); onHostLine is given
// a host's output line, and may start that host's client. Returns when every client and host has
// ended and isDone() holds, or after 90 s (what still runs is then killed).
class BurstRun
{
public:
    BurstRun(std::string clientProgram, int clients) : m_clientProgram(std::move(clientProgram))
    {
        m_outcome.clients.resize(static_cast<size_t>(clients));
    }

    Clock::time_point start() const { return m_start; }

    void startClient(size_t index, const std::string& uri)
    {
        Client& client = m_outcome.clients[index];
        client.startedMs = msBetween(m_start, Clock::now());
        const long long startNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_start.time_since_epoch()).count();
        client.program.reset(new Started({m_clientProgram, uri, std::to_string(startNs)}, true));
    }

    void startHost(const std::vector<std::string>& arguments)
    {
        m_hosts.emplace_back();
        m_hosts.back().program.reset(new Started(arguments, true));
    }

    Outcome run(const std::function<void(BurstRun&)>& begin, const std::function<bool()>& othersDone)
    {
        const std::vector<int> cores = ownCores();
        const CoreTimes coresBefore = coreTimes(cores);
        m_start = Clock::now();
        begin(*this);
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
            const bool clientsDone = serviceClients();
            const bool hostsDone = serviceHosts();
            if (clientsDone && hostsDone && othersDone())
                break;
            waitForOutput(nextSample);
        }
        m_outcome.endedMs = msBetween(m_start, Clock::now());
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
        }
        for (Host& host : m_hosts)
            m_outcome.hostCpuMs += host.cpuMs;
        m_hosts.clear();
        return std::move(m_outcome);
    }

    // Given each line a host writes, with the host's index, which is its client's.
    std::function<void(BurstRun&, size_t, const std::string&)> onHostLine;

    // Whether the host had not yet been found listening; it counts as listening from now.
    bool listensNow(size_t host)
    {
        const bool before = m_hosts[host].listens;
        m_hosts[host].listens = true;
        return !before;
    }

private:
    bool serviceClients()
    {
        bool done = true;
        for (Client& client : m_outcome.clients)
        {
            if (client.ended)
                continue;
            if (!client.program)
            {
                done = false;
                continue;
            }
            if (client.program->output() >= 0)
                client.program->read();
            std::string line;
            while (client.program->takeLine(line))
                parseClientLine(client, line);
            if (client.program->output() < 0 && client.program->reap(client.cpuMs))
            {
                client.ended = true;
                if (client.times.empty() && client.failure.empty())
                    client.failure = "ended without a result";
                continue;
            }
            done = false;
        }
        return done;
    }

    bool serviceHosts()
    {
        bool done = true;
        for (size_t i = 0; i < m_hosts.size(); ++i)
        {
            Host& host = m_hosts[i];
            if (host.ended)
                continue;
            if (host.program->output() >= 0)
                host.program->read();
            std::string line;
            while (host.program->takeLine(line))
                if (onHostLine)
                    onHostLine(*this, i, line);
            if (host.program->output() < 0 && host.program->reap(host.cpuMs))
            {
                host.ended = true;
                continue;
            }
            done = false;
        }
        return done;
    }

    static void parseClientLine(Client& client, const std::string& line)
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
        else
            client.failure = line;
    }

    void waitForOutput(Clock::time_point until)
    {
        std::vector<pollfd> readable;
        for (const Client& client : m_outcome.clients)
            if (client.program && client.program->output() >= 0)
                readable.push_back(pollfd{client.program->output(), POLLIN, 0});
        for (const Host& host : m_hosts)
            if (host.program->output() >= 0)
                readable.push_back(pollfd{host.program->output(), POLLIN, 0});
        const int waitMs = std::max(
            1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
        poll(readable.data(), readable.size(), waitMs);
    }

    const std::string m_clientProgram;
    Clock::time_point m_start;
    Outcome m_outcome;
    // Directly: the hosts, in the order they were started (the client index is the host's).
    std::vector<Host> m_hosts;
};

Outcome throughGateway(const std::string& clientProgram, const Gateway& gateway, int clients)
{
    double ownBefore = 0;
    double childrenBefore = 0;
    processTimes(gateway.pid(), ownBefore, childrenBefore);
    BurstRun run(clientProgram, clients);
    // The hosts the gateway started for the burst end with their sessions.
    Outcome outcome = run.run(
        [&](BurstRun& burst) {
            for (int i = 0; i < clients; ++i)
                burst.startClient(static_cast<size_t>(i), gateway.uri());
        },
        [&] { return childrenOf(gateway.pid()) == 0; });
    double ownAfter = 0;
    double childrenAfter = 0;
    processTimes(gateway.pid(), ownAfter, childrenAfter);
    outcome.gatewayCpuMs = ownAfter - ownBefore;
    outcome.hostCpuMs = childrenAfter - childrenBefore;
    return outcome;
}

Outcome direct(const std::string& clientProgram, const std::vector<std::string>& hostArguments, int clients)
{
    BurstRun run(clientProgram, clients);
    static const std::regex where("session to connect at '(tcp://[^']+)'");
    run.onHostLine = [](BurstRun& burst, size_t host, const std::string& line) {
        std::smatch match;
        if (std::regex_search(line, match, where) && burst.listensNow(host))
            burst.startClient(host, match[1]);
    };
    Outcome outcome = run.run(
        [&](BurstRun& burst) {
            for (int i = 0; i < clients; ++i)
                burst.startHost(hostArguments);
        },
        [] { return true; });
    return outcome;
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
        // Directly, each client is started as soon as its host says where it listens.
        stages["host start until it listens"].push_back(directly ? client.startedMs : kNotApplicable);
        stages["client process start (until main)"].push_back(t[Main] - client.startedMs);
        stages["client core made"].push_back(t[Core] - t[Main]);
        stages["lookup (connect, handshake, call)"].push_back(t[Lookup] - t[Core]);
        stages["createSession"].push_back(t[Session] - t[Lookup]);
        stages["openProject"].push_back(t[Project] - t[Session]);
        stages["close"].push_back(t[Closed] - t[Project]);
    }
    figures.add("result p50 ms", percentile(results, 0.5));
    figures.add("result p99 ms", percentile(results, 0.99));
    figures.add("result max ms", results.empty() ? 0 : *std::max_element(results.begin(), results.end()));
    figures.add("failed", static_cast<double>(failures.size()));
    for (const char* name : {"host start until it listens", "client process start (until main)", "client core made",
                             "lookup (connect, handshake, call)", "createSession", "openProject", "close"})
        figures.add(std::string("  ") + name + ", median ms", stages[name].empty() ? 0 : median(stages[name]));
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

std::string optionValue(const std::string& argument, const std::string& name)
{
    return argument.compare(0, name.size(), name) == 0 ? argument.substr(name.size()) : std::string();
}

std::string besideThisProgram(const std::string& name)
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return name;
    std::string self(path, static_cast<size_t>(length));
    return self.substr(0, self.rfind('/') + 1) + name;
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
    if (argc < 3)
    {
        std::cerr << "usage: bench_burst <bin folder> <rule folder> [--clients=<n>] [--rounds=<n>] "
                     "[--client=<program>] [gateway option...]\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string bin = argv[1];
    const std::string rules = argv[2];
    int clients = 100;
    int rounds = 5;
    std::string clientProgram = besideThisProgram("bench_burst_client");
    std::vector<std::string> gatewayOptions;
    for (int i = 3; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (!optionValue(argument, "--clients=").empty())
            clients = std::max(1, std::atoi(optionValue(argument, "--clients=").c_str()));
        else if (!optionValue(argument, "--rounds=").empty())
            rounds = std::max(1, std::atoi(optionValue(argument, "--rounds=").c_str()));
        else if (!optionValue(argument, "--client=").empty())
            clientProgram = optionValue(argument, "--client=");
        else
            gatewayOptions.push_back(argument);
    }
    try
    {
        const char* const keptLog = std::getenv("BENCH_BURST_LOG");
        const Gateway gateway(bin, rules, gatewayOptions, keptLog ? keptLog : "");
        std::string cores;
        for (const int core : ownCores())
            cores += (cores.empty() ? "" : ",") + std::to_string(core);
        double load[3] = {};
        getloadavg(load, 3);
        std::printf("%d independent clients at once, %d rounds, on cores %s; load average %.2f %.2f %.2f\n", clients,
                    rounds, cores.c_str(), load[0], load[1], load[2]);
        Figures throughFigures;
        Figures directFigures;
        for (int round = 0; round < rounds; ++round)
        {
            // The route that goes first alternates, so that neither always meets the other's aftermath.
            for (int turn = 0; turn < 2; ++turn)
            {
                const bool gatewayTurn = (turn == 0) == (round % 2 == 0);
                if (gatewayTurn)
                    record(throughFigures, throughGateway(clientProgram, gateway, clients), false);
                else
                    record(directFigures, direct(clientProgram, hostArguments(bin), clients), true);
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
