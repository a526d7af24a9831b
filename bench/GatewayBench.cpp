// What the gateway costs a client, against the same work done without it, in one run.
//
//   bench_gateway <bin folder> [session rounds] [call rounds] [transfer rounds] [burst sizes] [one|each]
//                 [gateway option...]
//
// Session start: a client asks the gateway for "model", which starts a host and relays the client
// to it; timed from the lookup of "Server" until createSession has answered. Direct: the client
// starts the host itself, reads the URI it prints, connects and creates the session; timed from the
// start of the host. Each round closes its session and waits for the host to end.
//
// Burst: that many clients ask the gateway for "model" at the same moment, each with a core of its
// own (so each gets a host of its own), and each does a whole session: connect, handshake, host
// started, createSession answered (timed from the common start), close. Then as many clients do the
// same session directly at a host of their own, twice: once with hosts started by a separate
// process (each client asks a starter over a socket for a host and is told its port; a small
// process of its own starts each host), once with hosts started by this very process. Prints
// p50, p99 and the slowest of each, the ratios gateway / direct, the failures, and how many took
// longer than the client's default connect time-out.
//
// Hosts started by other processes are the baseline a client sees: independent clients start their
// hosts each from a process of its own, and no start waits on another client's process. Hosts
// started by this process at the same moment come from one process that also runs every client's
// core and threads: each posix_spawn's child runs on that busy process's memory until it execs, and
// its start shares the process with the clients it is timed against, so that baseline is not what
// any client sees (it made the gateway look faster than a direct start). Both stay printed: the
// difference between them is what starting a burst from one busy process costs.
// Burst sizes: a comma-separated list (default "100,200"); "0" skips the bursts.
// Clients' addresses: "one" (the default) has every client of a burst come from 127.0.0.1, as clients
// behind a balancer do; the gateway then serves at most 64 waiting starts of that one address and
// refuses the rest at once. "each" lets the gateway listen on every loopback address and has client
// i connect to the i-th one, so each comes from an address of its own, as independent clients do;
// it needs a network namespace in which each loopback address is its own source
// (scripts/bench-bursts.sh runs it so).
//
// Calls and a 1 MiB transfer: three clients work on the test project at the same time, one through
// the gateway, one directly at a host of its own, one through a plain relay (socat, or a TCP copy
// loop of our own when socat is not installed) in front of a host of its own. The small call is
// getCardinality of the set T. The transfer is the label table of T, grown first to 1 MiB of labels
// and read in as few blocks as MaxTransmitSize 1 MiB allows (two: a block's packet stays within it). The clients take
// turns round by round, so a change in the machine's load falls on all three routes alike.
//
// Relay alone: 1 MiB answering a one-byte request over a plain socket, directly and through the
// same plain relay, which shows what relaying costs when nothing but bytes is moved.
//
// Prints p50 and p99 of every figure and the ratios; a burst's ratios only when no session of
// either route failed (otherwise its failures are the result). Options after the address mode go
// to the gateway's command line (--max-starts-per-address=64, for clients behind a balancer).
// The gateway's log is removed with it, unless the environment variable BENCH_GATEWAY_LOG names a
// file to keep it in; a burst with failed sessions through the gateway then prints that file's name.
#include "GatewayLauncher.h"
#include "Percentile.h"

#include "RAPI/rapi.h"
#include "RAPI/rapiSkel.h"
#include "RAPI/rapiStub.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/ISkeletonObject.h"

#include "Common/SmartPtr.h"

#include "selftest/LoopbackAddress.h"
#include "selftest/PipedProgram.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Common::SmartPtr;

const size_t kMiB = 1 << 20;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The first captured group of the first line of the program's output that matches pattern; throws
// when the output ends or no line comes for 10 s.
std::string awaitLine(selftest::PipedProgram& program, const std::string& pattern)
{
    const std::regex expression(pattern);
    std::string line;
    while (program.readLine(line, 10000))
    {
        std::smatch match;
        if (std::regex_search(line, match, expression))
            return match[1];
    }
    throw std::runtime_error("no line matching " + pattern + " came");
}

// A model host in listen mode, started as users start one, with posix_spawn as the gateway starts
// its hosts: a fork of this process, many-threaded as the bursts make it, takes seconds when many
// threads fork at once, and would be counted as the host's start. It leads a session of its own, as
// the gateway's hosts do and as a host its user started would: where the system shares the
// processors out by session, hosts that shared this process's session would share one portion.
// Its output comes through a pipe; port receives the port it says it listens on. Killed, unless it
// has ended, and reaped when this goes.
class Host
{
public:
    Host(const std::string& bin, std::string& port)
    {
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        m_output = output[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const std::string program = bin + "/q7rapihost";
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const int error = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(output[1]);
        if (error != 0)
        {
            close(m_output);
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
        }
        try
        {
            port = awaitPort();
        }
        catch (...)
        {
            stop();
            throw;
        }
    }
    ~Host() { stop(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Waits at most timeoutMs for the host to end by itself.
    void waitForExit(int timeoutMs)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_pid > 0 && Clock::now() < deadline)
        {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                m_pid = -1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    // The port of the line "... session to connect at 'tcp://<host>:<port>'", within 10 s.
    std::string awaitPort()
    {
        static const std::regex expression("session to connect at 'tcp://[^:]+:([0-9]+)'");
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        std::string text;
        for (;;)
        {
            const size_t end = text.find('\n');
            if (end != std::string::npos)
            {
                std::smatch match;
                const std::string line = text.substr(0, end);
                if (std::regex_search(line, match, expression))
                    return match[1];
                text.erase(0, end + 1);
                continue;
            }
            const int leftMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd readable = {m_output, POLLIN, 0};
            if (leftMs <= 0 || poll(&readable, 1, leftMs) <= 0)
                throw std::runtime_error("the host did not say where it listens");
            char buffer[4096];
            const ssize_t got = read(m_output, buffer, sizeof buffer);
            if (got <= 0)
                throw std::runtime_error("the host ended before it said where it listens");
            text.append(buffer, static_cast<size_t>(got));
        }
    }

    void stop()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_output >= 0)
            close(m_output);
        m_output = -1;
    }

    pid_t m_pid = -1;
    int m_output = -1;
};

// A forked copy of this process running one function, killed when this goes, and when this process
// ends however it ends. The function should need no more of the process than the allocator: made
// after threads have started, the copy has only the thread that forked it.
class Child
{
public:
    explicit Child(const std::function<void()>& run)
    {
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0)
        {
            // A parent that ended before the request leaves nobody to ask for this one.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == parent)
                run();
            _exit(0);
        }
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
    }
    ~Child()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t m_pid;
};

// A socket descriptor, closed when this goes.
class Socket
{
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void noDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1 at a port the system picks.
Socket listenLoopback(int& port)
{
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener.fd() < 0 || bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.fd(), 1024) != 0 ||
        getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return listener;
}

Socket connectLoopback(int port)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (socket.fd() < 0 || connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    noDelay(socket.fd());
    return socket;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool readAll(int fd, char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t got = recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Copies from one socket to the other until either ends, then stops both directions.
void pump(int from, int to)
{
    std::vector<char> buffer(kMiB);
    for (;;)
    {
        const ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || !writeAll(to, buffer.data(), static_cast<size_t>(got)))
            break;
    }
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}

// The executable's path when found in PATH, else empty.
std::string findInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size())
    {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

// A child process that accepts connections on 127.0.0.1 at a port the system picks (set in port)
// and serves each on a thread of its own, until it is killed with the returned Child.
std::unique_ptr<Child> serveInChild(int& port, const std::function<void(const Socket&)>& serve)
{
    const std::shared_ptr<Socket> listener = std::make_shared<Socket>(listenLoopback(port));
    return std::unique_ptr<Child>(new Child([listener, serve] {
        for (;;)
        {
            const std::shared_ptr<Socket> client = std::make_shared<Socket>(accept(listener->fd(), nullptr, nullptr));
            if (client->fd() < 0)
                continue;
            noDelay(client->fd());
            std::thread([client, serve] { serve(*client); }).detach();
        }
    }));
}

// A plain byte relay on 127.0.0.1 in front of a target port: socat when it is installed (its
// buffer raised to 1 MiB and Nagle off on both sides, without which it stalls on large transfers),
// else a copy loop of our own in a child process, one thread per direction.
class PlainRelay
{
public:
    explicit PlainRelay(int targetPort)
    {
        const std::string socat = findInPath("socat");
        if (!socat.empty())
        {
            m_name = "socat";
            // Through a shell that joins socat's standard error, where it names its port, to its output.
            m_socat.reset(new selftest::PipedProgram({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", socat, "-d", "-d",
                                                      "-b", "1048576", "TCP-LISTEN:0,bind=127.0.0.1,fork,nodelay",
                                                      "TCP:127.0.0.1:" + std::to_string(targetPort) + ",nodelay"}));
            m_port = std::stoi(awaitLine(*m_socat, "listening on .*:([0-9]+)"));
            return;
        }
        m_name = "copy loop";
        m_loop = serveInChild(m_port, [targetPort](const Socket& client) {
            const Socket target = connectLoopback(targetPort);
            std::thread back(pump, target.fd(), client.fd());
            pump(client.fd(), target.fd());
            back.join();
        });
    }

    int port() const { return m_port; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    int m_port = 0;
    std::unique_ptr<selftest::PipedProgram> m_socat;
    std::unique_ptr<Child> m_loop;
};

// Starts a model host for each connection and writes the port it listens on ("<port>\n"); the
// host is killed once the connection closes. Each connection is served by a process of its own,
// forked from a starter that was itself forked before this process made any thread: the hosts
// start as hosts of independent clients do, each from a small process that starts nothing else.
class HostStarter
{
public:
    explicit HostStarter(const std::string& bin)
    {
        const std::shared_ptr<Socket> listener = std::make_shared<Socket>(listenLoopback(m_port));
        m_child.reset(new Child([listener, bin] {
            // The processes that served a connection are reaped by the system.
            signal(SIGCHLD, SIG_IGN);
            for (;;)
            {
                const Socket client(accept(listener->fd(), nullptr, nullptr));
                if (client.fd() < 0 || fork() != 0)
                    continue;
                signal(SIGCHLD, SIG_DFL);
                serve(bin, client);
                _exit(0);
            }
        }));
    }
    int port() const { return m_port; }

private:
    static void serve(const std::string& bin, const Socket& client)
    {
        char request;
        if (!readAll(client.fd(), &request, 1))
            return;
        try
        {
            std::string port;
            const Host host(bin, port);
            port += '\n';
            if (!writeAll(client.fd(), port.data(), port.size()))
                return;
            // Until the client lets go of its host.
            while (read(client.fd(), &request, 1) > 0)
                ;
        }
        catch (const std::exception&)
        {
            // The client sees its connection close without a port.
        }
    }

    int m_port = 0;
    std::unique_ptr<Child> m_child;
};

// A host asked of the starter; the starter kills it when this goes.
class StartedElsewhere
{
public:
    // port receives the port the host listens on.
    StartedElsewhere(const HostStarter& starter, std::string& port) : m_socket(connectLoopback(starter.port()))
    {
        const char request = 's';
        if (!writeAll(m_socket.fd(), &request, 1))
            throw std::runtime_error("the host starter stopped answering");
        char c = 0;
        while (readAll(m_socket.fd(), &c, 1) && c != '\n')
            port += c;
        if (c != '\n' || port.empty())
            throw std::runtime_error("the host starter could not start a host");
    }

private:
    const Socket m_socket;
};

// Answers every byte it reads with 1 MiB, on every connection, in a child process.
class MiBSource
{
public:
    MiBSource()
        : m_child(serveInChild(m_port, [](const Socket& client) {
              const std::vector<char> block(kMiB, 'x');
              char request;
              while (readAll(client.fd(), &request, 1) && writeAll(client.fd(), block.data(), block.size()))
                  ;
          }))
    {
    }
    int port() const { return m_port; }

private:
    int m_port = 0;
    std::unique_ptr<Child> m_child;
};

// Milliseconds to ask the source behind socket for 1 MiB and receive it.
double plainTransfer(const Socket& socket, std::vector<char>& block)
{
    const Clock::time_point start = Clock::now();
    const char request = 'r';
    block.resize(kMiB);
    if (!writeAll(socket.fd(), &request, 1) || !readAll(socket.fd(), block.data(), block.size()))
        throw std::runtime_error("the 1 MiB source stopped answering");
    return millisecondsSince(start);
}

SmartPtr<ZERB::ICore> clientCore()
{
    const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    // Far above any call here, and short enough that a session close left unanswered by a host
    // that ends first does not stall the run for long.
    config->setInvocationTimeout(5000);
    return ZERB::ICore::createInstance(nullptr, config.get());
}

// Looks up "Server" at uri and creates a session; returns once it is ready, then closes it.
double sessionStart(ZERB::ICore& core, const std::string& uri, Clock::time_point start)
{
    const SmartPtr<ZERB::IObjectRegister> registry(core.getRemoteObjectRegister(uri.c_str(), nullptr));
    const SmartPtr<RAPI::IServer> server = registry->lookupSingleton<RAPI::IServer>("Server");
    RAPI::Status status;
    const SmartPtr<RAPI::ISession> session(server->createSession("1.0", nullptr, status));
    const double ms = millisecondsSince(start);
    if (!session)
        throw std::runtime_error("no session at " + uri);
    session->close(status);
    return ms;
}

void check(const RAPI::Status& status, const std::string& what)
{
    if (status.flags == 0)
        return;
    std::string text = what + " failed";
    for (const RAPI::StatusMessage& message : status.messages)
        text += ": " + message.message;
    throw std::runtime_error(text);
}

// What the host's replies to a model client's one-way requests have told: label blocks, element
// numbers, write confirmations. Any thread reports; the client's thread waits.
class ReplyBox
{
public:
    // Starts waiting for the replies to a new request and returns its number.
    int expect()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_done = m_failed = false;
        m_labels = m_labelBytes = m_labelBlocks = 0;
        m_numbers.clear();
        return ++m_request;
    }
    // Waits until the expected request is answered; throws when it failed or took over 20 s.
    void await(const std::string& what)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_arrived.wait_for(hold, std::chrono::seconds(20), [this] { return m_done; }))
            throw std::runtime_error(what + " was not answered");
        if (m_failed)
            throw std::runtime_error(what + " failed");
    }

    void labels(int requestNr, int totalLength, const std::vector<std::string>& names, bool failed)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (requestNr != m_request)
            return;
        m_failed = m_failed || failed || totalLength == 0;
        m_labels += names.size();
        ++m_labelBlocks;
        for (const std::string& name : names)
            m_labelBytes += name.size();
        // One-way callbacks may run in any order: the table is whole when every label has come.
        m_done = m_failed || m_labels >= static_cast<size_t>(totalLength);
        m_arrived.notify_all();
    }
    void answered(int requestNr, bool failed, const std::vector<int>& numbers = std::vector<int>())
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (requestNr != m_request)
            return;
        m_numbers = numbers;
        m_failed = failed;
        m_done = true;
        m_arrived.notify_all();
    }

    std::vector<int> numbers() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_numbers;
    }
    // Labels, and their characters, of the last label request.
    size_t labelCount() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_labels;
    }
    size_t labelBytes() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_labelBytes;
    }
    size_t labelBlocks() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_labelBlocks;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_arrived;
    int m_request = 0;
    bool m_done = false;
    bool m_failed = false;
    size_t m_labels = 0;
    size_t m_labelBytes = 0;
    size_t m_labelBlocks = 0;
    std::vector<int> m_numbers;
};

class LabelReplies : public virtual RAPI::ElementSpaceCallBackSkeleton
{
public:
    explicit LabelReplies(const std::shared_ptr<ReplyBox>& box) : m_box(box) {}
    void onElementNames(int const& requestNr, int const& totalLength, int const& /*offset*/,
                        std::vector<std::string> const& names, RAPI::Status const& status) override
    {
        m_box->labels(requestNr, totalLength, names, status.flags != 0);
    }
    void newElementNumbers(int const& requestNr, std::vector<int> const& nrs, RAPI::Status const& status) override
    {
        m_box->answered(requestNr, status.flags != 0, nrs);
    }

private:
    const std::shared_ptr<ReplyBox> m_box;
};

class WriteReplies : public virtual RAPI::DataCallBackSkeleton
{
public:
    explicit WriteReplies(const std::shared_ptr<ReplyBox>& box) : m_box(box) {}
    void flushComplete(int const& requestNr, RAPI::Status const& status) override
    {
        m_box->answered(requestNr, status.flags != 0);
    }
    void onData(int const&, int const&, std::vector<int> const&, RAPI::Status const&) override {}

private:
    const std::shared_ptr<ReplyBox> m_box;
};

// A client with the test project open, the set T and its element space at hand, T's label table
// grown to about 1 MiB. One thread.
class ModelClient
{
public:
    explicit ModelClient(const std::string& uri)
        : m_uri(uri),
          m_core(clientCore()),
          m_box(std::make_shared<ReplyBox>()),
          m_labelReplies(new LabelReplies(m_box)),
          m_writeReplies(new WriteReplies(m_box))
    {
        try
        {
            open(uri);
        }
        catch (...)
        {
            close();
            throw;
        }
    }
    ~ModelClient() { close(); }
    ModelClient(const ModelClient&) = delete;
    ModelClient& operator=(const ModelClient&) = delete;

    double smallCall()
    {
        const Clock::time_point start = Clock::now();
        RAPI::Status status;
        const int cardinality = m_set->getCardinality(status);
        const double ms = millisecondsSince(start);
        check(status, "getCardinality");
        if (cardinality < 2)
            throw std::runtime_error("T has " + std::to_string(cardinality) + " elements");
        return ms;
    }

    double labels()
    {
        const Clock::time_point start = Clock::now();
        m_space->getLabels(m_box->expect());
        m_box->await("getLabels");
        return millisecondsSince(start);
    }

    // Labels and their bytes of the last getLabels.
    size_t labelCount() const { return m_box->labelCount(); }
    size_t labelBytes() const { return m_box->labelBytes(); }
    size_t labelBlocks() const { return m_box->labelBlocks(); }

private:
    void open(const std::string& uri)
    {
        m_core->activate(m_labelReplies.get(), __FILE__, __LINE__);
        m_core->activate(m_writeReplies.get(), __FILE__, __LINE__);
        const SmartPtr<ZERB::IObjectRegister> registry(m_core->getRemoteObjectRegister(uri.c_str(), nullptr));
        m_server = registry->lookupSingleton<RAPI::IServer>("Server");
        if (!m_server)
            throw std::runtime_error("nothing published as \"Server\" at " + uri);
        RAPI::Status status;
        m_session = m_server->createSession("1.0", nullptr, status);
        check(status, "createSession");
        RAPI::SessionOptions options;
        options.MaxTransmitSize = static_cast<int>(kMiB);
        m_session->openProject("model", options, status);
        check(status, "openProject");
        std::string name = "T";
        int type = 9; // a root set
        m_set = m_session->getData(name, type, status);
        check(status, "getData T");
        m_set->initSetData(m_writeReplies.get(), status);
        check(status, "initSetData T");
        m_space = m_session->getElementSpace("T", m_labelReplies.get(), status);
        check(status, "getElementSpace T");
        grow();
    }

    // 8192 new labels of 124 characters: with their lengths as the binary encoding sends them,
    // 1 MiB of label table in one getLabels reply. Few long labels rather than many short ones,
    // since the engine adds labels one at a time.
    void grow()
    {
        std::vector<std::string> labels;
        char number[16];
        for (int n = 0; n < 8192; ++n)
        {
            std::snprintf(number, sizeof number, "%07d", n);
            labels.push_back("label" + std::string(112, '-') + number);
        }
        m_space->sendNewLabels(m_box->expect(), labels);
        m_box->await("sendNewLabels");
        m_set->flushInserts(m_box->expect(), m_box->numbers(), false);
        m_box->await("flushInserts");
    }

    void close()
    {
        RAPI::Status status;
        if (m_session)
        {
            try
            {
                m_session->close(status);
            }
            catch (const std::exception& e)
            {
                std::cerr << "closing the session at " << m_uri << ": " << e.what() << "\n";
            }
        }
        m_space = nullptr;
        m_set = nullptr;
        m_session = nullptr;
        m_server = nullptr;
        for (ZERB::ISkeletonObject* servant : {static_cast<ZERB::ISkeletonObject*>(m_labelReplies.get()),
                                               static_cast<ZERB::ISkeletonObject*>(m_writeReplies.get())})
            if (servant->hasValidObjectId())
                m_core->deactivate(servant);
        m_core->shutdown(false);
    }

    const std::string m_uri;
    const SmartPtr<ZERB::ICore> m_core;
    const std::shared_ptr<ReplyBox> m_box;
    const SmartPtr<LabelReplies> m_labelReplies;
    const SmartPtr<WriteReplies> m_writeReplies;
    SmartPtr<RAPI::IServer> m_server;
    SmartPtr<RAPI::ISession> m_session;
    SmartPtr<RAPI::IData> m_set;
    SmartPtr<RAPI::IElementSpace> m_space;
};

void printFigures(const char* label, const std::vector<double>& samples)
{
    std::printf("  %-34s %9.3f %9.3f\n", label, percentile(samples, 0.5), percentile(samples, 0.99));
}

void printRatio(const char* label, const std::vector<double>& over, const std::vector<double>& under)
{
    std::printf("  %-34s %9.2f %9.2f\n", label, percentile(over, 0.5) / percentile(under, 0.5),
                percentile(over, 0.99) / percentile(under, 0.99));
}

int roundsArgument(int argc, char** argv, int index, int fallback)
{
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

// The gateway with a rule that starts a host for "model", on every loopback address (inside a network
// namespace of its own only) or on 127.0.0.1. keptLog: see GatewayLauncher::Settings.
std::unique_ptr<GatewayLauncher> startGateway(const std::string& bin, bool everyAddress,
                                              const std::vector<std::string>& options, const std::string& keptLog)
{
    GatewayLauncher::Settings settings;
    settings.bin = bin;
    settings.listenUri = everyAddress ? "tcp://0.0.0.0:0/" : "tcp://127.0.0.1:0/";
    settings.ruleFiles = {{"model.rule",
                           "{\"Name\": \"model\", \"Match\": {\"Resource\": \"/?model\"}, \"Action\": {\"Type\": "
                           "\"CreateProcess\", \"Options\": {\"Arguments\": [\"${ServerPath}/bin/q7rapihost\", "
                           "\"--listenuri\", \"tcp://127.0.0.1:${ListenPort}\"]}}}\n"}};
    settings.options = options;
    settings.keptLog = keptLog;
    return std::unique_ptr<GatewayLauncher>(new GatewayLauncher(settings));
}

std::string modelUri(const GatewayLauncher& gateway, const std::string& address = "127.0.0.1")
{
    return "tcp://" + address + ":" + gateway.port() + "/model";
}

void benchSessionStart(const std::string& bin, const GatewayLauncher& gateway, int rounds)
{
    std::vector<double> relayed;
    std::vector<double> direct;
    for (int round = 0; round < rounds; ++round)
    {
        const SmartPtr<ZERB::ICore> core = clientCore();
        relayed.push_back(sessionStart(*core, modelUri(gateway), Clock::now()));
        core->shutdown(false);

        const SmartPtr<ZERB::ICore> directCore = clientCore();
        const Clock::time_point start = Clock::now();
        std::string hostPort;
        Host host(bin, hostPort);
        direct.push_back(sessionStart(*directCore, "tcp://127.0.0.1:" + hostPort, start));
        directCore->shutdown(false);
        host.waitForExit(10000);
    }
    std::printf("%-45s p50 ms    p99 ms\n", ("session start, " + std::to_string(rounds) + " rounds").c_str());
    printFigures("through the gateway", relayed);
    printFigures("host started directly", direct);
    printRatio("ratio gateway / direct", relayed, direct);
}

struct BurstOutcome
{
    std::vector<double> times; // of the sessions that started
    std::vector<std::string> failures;
};

// clients threads, each with a core of its own, run session at the same moment; session gets the
// common start and returns the milliseconds from it until its session was created. Waits a few
// seconds afterwards, so that the next figure does not pay for the exit of the burst's hosts.
BurstOutcome burst(int clients, const std::function<double(ZERB::ICore&, Clock::time_point, int)>& session)
{
    std::mutex lock;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    Clock::time_point start;
    BurstOutcome outcome;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            std::string failure;
            double ms = 0;
            try
            {
                const SmartPtr<ZERB::ICore> core = clientCore();
                Clock::time_point begin;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    ++ready;
                    changed.notify_all();
                    changed.wait(hold, [&] { return go; });
                    begin = start;
                }
                try
                {
                    ms = session(*core, begin, i);
                }
                catch (const std::exception& e)
                {
                    failure = e.what();
                }
                core->shutdown(false);
            }
            catch (const std::exception& e)
            {
                failure = e.what();
            }
            std::lock_guard<std::mutex> hold(lock);
            if (failure.empty())
                outcome.times.push_back(ms);
            else
                outcome.failures.push_back(failure);
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return ready == clients; });
        start = Clock::now();
        go = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return outcome;
}

// A burst of whole sessions through the gateway (a host started for each client, createSession,
// close), then the same number of hosts started directly by their clients at once, each client
// connecting to its own host as soon as the host says where it listens.
void benchBurst(const std::string& bin, const HostStarter& starter, const GatewayLauncher& gateway, int clients,
                bool addressEach)
{
    const BurstOutcome relayed = burst(clients, [&](ZERB::ICore& core, Clock::time_point begin, int client) {
        return sessionStart(
            core, addressEach ? modelUri(gateway, selftest::loopbackAddress(client)) : modelUri(gateway), begin);
    });
    const BurstOutcome elsewhere = burst(clients, [&](ZERB::ICore& core, Clock::time_point begin, int) {
        std::string port;
        // Killed, if it has not ended yet, once its session was timed.
        const StartedElsewhere host(starter, port);
        return sessionStart(core, "tcp://127.0.0.1:" + port, begin);
    });
    const BurstOutcome direct = burst(clients, [&](ZERB::ICore& core, Clock::time_point begin, int) {
        std::string port;
        const Host host(bin, port);
        return sessionStart(core, "tcp://127.0.0.1:" + port, begin);
    });

    const SmartPtr<ZERB::IConfig> defaults(ZERB::ICore::standardConfig());
    const double connectTimeoutMs = defaults->getConnectTimeout();
    const auto late = [&](const BurstOutcome& outcome) {
        return std::count_if(outcome.times.begin(), outcome.times.end(),
                             [&](double ms) { return ms > connectTimeoutMs; });
    };
    std::printf("%-45s p50 ms    p99 ms    max ms  failed\n",
                ("burst of " + std::to_string(clients) + " whole sessions at once").c_str());
    for (const auto& route : {std::make_pair("through the gateway", &relayed),
                              std::make_pair("hosts started by another process", &elsewhere),
                              std::make_pair("hosts started by this process", &direct)})
    {
        if (route.second->times.empty())
            std::printf("  %-34s %9s %9s %9s %7zu\n", route.first, "-", "-", "-", route.second->failures.size());
        else
            std::printf("  %-34s %9.1f %9.1f %9.1f %7zu\n", route.first, percentile(route.second->times, 0.5),
                        percentile(route.second->times, 0.99),
                        *std::max_element(route.second->times.begin(), route.second->times.end()),
                        route.second->failures.size());
    }
    // A ratio over the sessions that started says nothing once some failed: a route that failed
    // its slowest sessions would look faster. Then the failures are the result.
    const auto printBurstRatio = [&](const char* label, const BurstOutcome& over, const BurstOutcome& under) {
        if (!over.failures.empty() || !under.failures.empty())
            std::printf("  %-34s no ratio: %zu of %d failed against %zu of %d\n", label, over.failures.size(), clients,
                        under.failures.size(), clients);
        else
            printRatio(label, over.times, under.times);
    };
    printBurstRatio("ratio gateway / another process", relayed, elsewhere);
    printBurstRatio("ratio gateway / this process", relayed, direct);
    std::printf("  later than the connect time-out (%.0f ms): gateway %ld, another process %ld, this process %ld\n",
                connectTimeoutMs, late(relayed), late(elsewhere), late(direct));
    for (const auto& route : {std::make_pair("gateway", &relayed), std::make_pair("another process", &elsewhere),
                              std::make_pair("this process", &direct)})
        for (size_t i = 0; i < route.second->failures.size() && i < 3; ++i)
            std::printf("  failure (%s): %s\n", route.first, route.second->failures[i].c_str());
    if (!relayed.failures.empty())
        std::printf("  gateway's log: %s\n", gateway.keptLog().empty() ? "not kept (BENCH_GATEWAY_LOG=<file> keeps it)"
                                                                       : gateway.keptLog().c_str());
    std::fflush(stdout);
}

std::vector<int> burstSizes(int argc, char** argv, int index)
{
    std::vector<int> sizes;
    std::string text = argc > index ? argv[index] : "100,200";
    for (size_t begin = 0; begin < text.size();)
    {
        const size_t end = std::min(text.find(',', begin), text.size());
        const int size = std::atoi(text.substr(begin, end - begin).c_str());
        if (size > 0)
            sizes.push_back(size);
        begin = end + 1;
    }
    return sizes;
}

// One operation's samples on the three routes, printed with the ratios between them.
struct Routes
{
    std::vector<double> gateway;
    std::vector<double> direct;
    std::vector<double> plain;

    void print(const std::string& title, const std::string& relayName) const
    {
        std::printf("%-45s p50 ms    p99 ms\n", title.c_str());
        printFigures("through the gateway", gateway);
        printFigures("directly at a host", direct);
        printFigures(("through " + relayName).c_str(), plain);
        printRatio("ratio gateway / direct", gateway, direct);
        printRatio(("ratio " + relayName + " / direct").c_str(), plain, direct);
        printRatio(("ratio gateway / " + relayName).c_str(), gateway, plain);
    }
};

// Runs operation rounds times on each client in turn, after two rounds that are not kept.
Routes sample(ModelClient* const (&clients)[3], int rounds, const std::function<double(ModelClient&)>& operation)
{
    Routes routes;
    std::vector<double>* samples[] = {&routes.gateway, &routes.direct, &routes.plain};
    for (int round = -2; round < rounds; ++round)
        for (int route = 0; route < 3; ++route)
        {
            double ms = 0;
            try
            {
                ms = operation(*clients[route]);
            }
            catch (const std::exception& e)
            {
                static const char* const names[] = {"through the gateway", "directly at a host", "through the relay"};
                throw std::runtime_error(std::string(e.what()) + " (" + names[route] + ", round " +
                                         std::to_string(round) + ")");
            }
            if (round >= 0)
                samples[route]->push_back(ms);
        }
    return routes;
}

void benchModelCalls(const std::string& bin, const GatewayLauncher& gateway, int callRounds, int transferRounds)
{
    std::string directPort;
    const Host directHost(bin, directPort);
    std::string plainPort;
    const Host plainHost(bin, plainPort);
    const PlainRelay relay(std::stoi(plainPort));

    ModelClient relayed(modelUri(gateway));
    ModelClient direct("tcp://127.0.0.1:" + directPort);
    ModelClient plain("tcp://127.0.0.1:" + std::to_string(relay.port()));
    ModelClient* const clients[3] = {&relayed, &direct, &plain};

    sample(clients, 20, [](ModelClient& client) { return client.smallCall(); });
    sample(clients, callRounds, [](ModelClient& client) {
        return client.smallCall();
    }).print("small call (getCardinality), " + std::to_string(callRounds) + " rounds", relay.name());
    sample(clients, transferRounds, [](ModelClient& client) { return client.labels(); })
        .print("getLabels, " + std::to_string(direct.labelCount()) + " labels in " +
                   std::to_string(direct.labelBlocks()) + " blocks, " + std::to_string(transferRounds) + " rounds",
               relay.name());
}

// 1 MiB asked of the source directly and through the relay in front of it, in turns.
void benchPlainRelay(const MiBSource& source, const PlainRelay& relay, int rounds)
{
    const Socket directSocket = connectLoopback(source.port());
    const Socket relayedSocket = connectLoopback(relay.port());
    std::vector<char> block;
    std::vector<double> direct;
    std::vector<double> relayed;
    for (int round = -2; round < rounds; ++round)
    {
        const double directMs = plainTransfer(directSocket, block);
        const double relayedMs = plainTransfer(relayedSocket, block);
        if (round < 0)
            continue;
        direct.push_back(directMs);
        relayed.push_back(relayedMs);
    }
    std::printf("%-45s p50 ms    p99 ms\n",
                ("1 MiB over a plain socket, " + std::to_string(rounds) + " rounds").c_str());
    printFigures("directly", direct);
    printFigures(("through " + relay.name()).c_str(), relayed);
    printRatio(("ratio " + relay.name() + " / direct").c_str(), relayed, direct);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: bench_gateway <bin folder> [session rounds] [call rounds] [transfer rounds] [burst sizes] "
                     "[one|each] [gateway option...]\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string bin = argv[1];
    const int sessionRounds = roundsArgument(argc, argv, 2, 30);
    const int callRounds = roundsArgument(argc, argv, 3, 2000);
    const int transferRounds = roundsArgument(argc, argv, 4, 50);
    const std::vector<int> bursts = burstSizes(argc, argv, 5);
    const bool addressEach = argc > 6 && std::string(argv[6]) == "each";
    const std::vector<std::string> gatewayOptions(argv + std::min(argc, 7), argv + argc);
    try
    {
        // Forked before any thread runs, so that the children start from a quiet process.
        const MiBSource source;
        const PlainRelay relay(source.port());
        const HostStarter starter(bin);
        log4cxx::BasicConfigurator::configure();
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());

        const char* const keptLog = std::getenv("BENCH_GATEWAY_LOG");
        const std::unique_ptr<GatewayLauncher> gateway =
            startGateway(bin, addressEach, gatewayOptions, keptLog ? keptLog : "");
        benchSessionStart(bin, *gateway, sessionRounds);
        for (const int clients : bursts)
            benchBurst(bin, starter, *gateway, clients, addressEach);
        benchModelCalls(bin, *gateway, callRounds, transferRounds);
        benchPlainRelay(source, relay, transferRounds);
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_gateway: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
