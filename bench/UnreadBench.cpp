// What a model host holds for a client that asks and never reads.
//
//   bench_unread [--mode=labels|flush] [--requests=<n>] [--duration=<seconds>] [--values=<n>] [--rounds=<n>]
//                [--encoding=binary|json|both] [--transmit-size=<bytes>] [--wait=<seconds>]
//                [--host-config=<file>] [--host=<q7rapihost>]...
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
//
// --mode=flush sends one-way flushDoubles of --values values (1000) to the parameter P instead, with
// a change callback, so that the host answers each write with flushComplete. --duration replaces
// --requests: the client then sends for that many seconds, as fast as its socket takes them, through
// a relay in this process that carries the client's bytes to the host but, from the first request
// on, reads nothing of the host's (its receive buffer 4 KiB): a client that reads nothing and never
// stops sending. The readings then last the duration.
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

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Common::SmartPtr;

struct Options
{
    bool flush = false; // --mode=flush: flushDoubles with a change callback, else getLabels
    int requests = 2000;
    int durationSeconds = 0; // 0: --requests, then the stop; else sending for so long
    int values = 1000;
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
    // Label blocks and write confirmations would come here; none is read once the requests begin.
    class Labels : public virtual RAPI::ElementSpaceCallBackSkeleton
    {
    public:
        void onElementNames(int const&, int const&, int const&, std::vector<std::string> const&,
                            RAPI::Status const&) override
        {
        }
        void newElementNumbers(int const&, std::vector<int> const&, RAPI::Status const&) override {}
    };
    class Writes : public virtual RAPI::DataCallBackSkeleton
    {
    public:
        void flushComplete(int const&, RAPI::Status const&) override {}
        void onData(int const&, int const&, std::vector<int> const&, RAPI::Status const&) override {}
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
        const SmartPtr<Writes> writes(new Writes);
        core->activate(labels.get(), __FILE__, __LINE__);
        core->activate(writes.get(), __FILE__, __LINE__);
        SmartPtr<RAPI::IElementSpace> space;
        SmartPtr<RAPI::IData> parameter;
        if (options.flush)
        {
            std::string name = "P";
            int type = 32; // any multi-dimensional identifier
            parameter = session->getData(name, type, status);
            if (parameter && status.flags == 0)
                parameter->initData(writes.get(), status);
            if (!parameter || status.flags != 0)
                throw std::runtime_error("getData P failed");
        }
        else
        {
            space = session->getElementSpace("S", labels.get(), status);
            if (!space || status.flags != 0)
                throw std::runtime_error("getElementSpace S failed");
        }
        char byte = 'o';
        if (write(report, &byte, 1) != 1 || read(go, &byte, 1) != 1)
            std::_Exit(1);
        const std::vector<int> tuples(2 * static_cast<size_t>(options.values), 5);
        const std::vector<double> values(static_cast<size_t>(options.values), 1.0);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(options.durationSeconds);
        try
        {
            for (int requestNr = 0; options.durationSeconds > 0 ? Clock::now() < until : requestNr < options.requests;
                 ++requestNr)
            {
                if (options.flush)
                    parameter->flushDoubles(requestNr, tuples, values);
                else
                    space->getLabels(requestNr);
            }
        }
        catch (const std::exception&)
        {
            // The host has closed the connection: the client has sent what it could.
        }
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

// Carries one client's connection to the host: everything the client sends, and what the host sends
// only until mute() (from then on nothing of the host's is read). On a thread of its own until the
// destructor.
class Relay
{
public:
    explicit Relay(int hostPort) : m_hostPort(hostPort)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 1) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the relay cannot listen");
        m_port = ntohs(address.sin_port);
    }
    ~Relay()
    {
        m_ending = true;
        if (m_thread.joinable())
            m_thread.join();
        close(m_listener);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return m_port; }
    // After the client's process is forked: it must not start with a second thread running.
    void start()
    {
        m_thread = std::thread([this] { carry(); });
    }
    void mute() { m_muted = true; }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    void carry()
    {
        pollfd accepting{m_listener, POLLIN, 0};
        while (!m_ending && poll(&accepting, 1, 100) <= 0)
        {
        }
        if (m_ending)
            return;
        const int client = accept(m_listener, nullptr, nullptr);
        const int host = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(host, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in address = loopback(m_hostPort);
        if (client < 0 || host < 0 || connect(host, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        {
            std::fprintf(stderr, "bench_unread: the relay cannot reach the host\n");
            return;
        }
        std::string up;   // the client's bytes not yet written to the host
        std::string down; // the host's bytes not yet written to the client
        const size_t most = 1 << 16;
        for (bool open = true; open && !m_ending;)
        {
            pollfd watched[2] = {{client, 0, 0}, {host, 0, 0}};
            watched[0].events = static_cast<short>((up.size() < most ? POLLIN : 0) | (down.empty() ? 0 : POLLOUT));
            watched[1].events =
                static_cast<short>((down.size() < most && !m_muted ? POLLIN : 0) | (up.empty() ? 0 : POLLOUT));
            if (poll(watched, 2, 100) <= 0)
                continue;
            open = take(watched[0], up) && take(watched[1], down);
            open = open && flush(watched[1], up) && flush(watched[0], down);
        }
        close(client);
        close(host);
    }

    // Reads what from has into pending; false at its end.
    static bool take(const pollfd& from, std::string& pending)
    {
        if (!(from.revents & (POLLIN | POLLHUP | POLLERR)) || !(from.events & POLLIN))
            return true;
        char buffer[1 << 16];
        const ssize_t got = read(from.fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        pending.append(buffer, size_t(got));
        return true;
    }

    // Writes what pending holds to to, as far as it takes it; false once it is gone.
    static bool flush(const pollfd& to, std::string& pending)
    {
        if (!(to.revents & POLLOUT) || pending.empty())
            return !(to.revents & POLLERR);
        const ssize_t put = send(to.fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0)
            return errno == EAGAIN;
        pending.erase(0, size_t(put));
        return true;
    }

    const int m_hostPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_muted{false};
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
};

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

    // The client of a sending for a duration goes through the relay.
    std::unique_ptr<Relay> relay;
    std::string clientUri = uri;
    if (options.durationSeconds > 0)
    {
        relay.reset(new Relay(std::atoi(uri.substr(uri.rfind(':') + 1).c_str())));
        clientUri = "tcp://127.0.0.1:" + std::to_string(relay->port());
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
        runClient(clientUri, encoding, options, report[1], go[0]);
    }
    close(report[1]);
    close(go[0]);
    if (relay)
        relay->start();

    Round round;
    char byte = 0;
    if (read(report[0], &byte, 1) != 1 || byte != 'o')
        throw std::runtime_error("the client did not open its session");
    round.idleKiB = statusField(host, "VmRSS");
    if (relay)
        relay->mute();
    byte = 'g';
    if (write(go[1], &byte, 1) != 1 || (!relay && (read(report[0], &byte, 1) != 1 || byte != 's')))
        throw std::runtime_error("the client did not send its requests");
    // From the last request, or for a sending for a duration from the first.
    const Clock::time_point sent = Clock::now();
    if (!options.hostConfig.empty())
    {
        std::printf("  host %d has the requests\n", static_cast<int>(host));
        std::fflush(stdout);
    }
    const Clock::time_point until =
        sent + std::chrono::seconds(options.durationSeconds > 0 ? options.durationSeconds : options.waitSeconds);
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
        else if (name == "--duration" && positive)
            options.durationSeconds = int(number);
        else if (name == "--values" && positive)
            options.values = int(number);
        else if (name == "--mode" && (value == "labels" || value == "flush"))
            options.flush = value == "flush";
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
        std::fprintf(stderr, "usage: bench_unread [--mode=labels|flush] [--requests=<n>] [--duration=<seconds>] "
                             "[--values=<n>] [--rounds=<n>] [--encoding=binary|json|both] "
                             "[--transmit-size=<bytes>] [--wait=<seconds>] [--host-config=<file>] "
                             "[--host=<q7rapihost>]...\n");
        return 2;
    }
    const std::string what =
        options.flush ? "flushDoubles of " + std::to_string(options.values) + " values to P with a change callback"
                      : std::string("getLabels of S");
    if (options.durationSeconds > 0)
        std::printf("one-way %s for %d s from a client that reads nothing, MaxTransmitSize %d; load average %s\n",
                    what.c_str(), options.durationSeconds, options.transmitSize, loadAverage().c_str());
    else
        std::printf("%d one-way %s, MaxTransmitSize %d, readings for %d s; load average %s\n", options.requests,
                    what.c_str(), options.transmitSize, options.waitSeconds, loadAverage().c_str());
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
