// Loopback echo through the channel factory and the select reactor, next to a plain blocking-socket
// echo on the same machine in the same run: small-message round trips per second and 1 MiB
// transfer throughput, printed with the ratio channel / plain. Each echo runs twice: with client
// and server in this process, and with the server in a child process, as real callers and
// services are. A last figure is the time openChannel and close take on a thread other than the
// reactor's.
//
// The same echo runs through TLS channels ("ssl", with the server's certificate and name checked)
// next to "tcp": 1 MiB echo transfers, and the time from openChannel to a channel that has carried
// one round trip (p50 and p99). A one-way 1 MiB transfer through "ssl" is set against OpenSSL's own
// s_client and s_server passing the same bytes from standard input to standard output. The key and
// certificate are made for the run with the openssl command, in a temporary folder removed at exit.
//
// WebSocket channels run the same echoes, "ws" against "tcp" and "wss" against "ssl": round trips
// and 1 MiB transfers, each with its ratio (--benchmark_filter='WS|SSL|Channel(RoundTrip64B|Echo1MiB)$'
// runs just these).
//
//   bench_channels [--cpu=<client cpu>[,<server cpu>]] [--socket-buffers=<bytes>]
//                  [--benchmark_min_time=<seconds>] [other Google Benchmark flags]
//
// --cpu pins this process (and the child, to the second cpu when one is given) for steady CPU-cost
// figures. --socket-buffers sets the channels' send and receive buffer sizes (default 262144, as
// the library's; 0 leaves them to the system's automatic sizing).
#include "RatioReporter.h"

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "net/IChannel.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelFactory.h"
#include "net/IChannelHandler.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/URI.h"
#include "selftest/PipedProgram.h"
#include "selftest/WriteQueue.h"

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t kSmallMessage = 64;
const size_t kLargeTransfer = 1 << 20;

// Sends what it is given, keeping what the socket does not take for onWrite; counts what it reads
// and, in echo mode, sends it back. waitForReceived blocks the caller until enough has arrived.
class BenchHandler : public net::IChannelHandler
{
public:
    explicit BenchHandler(bool echo) : m_echo(echo), m_ready(&m_lock), m_received(0) {}

    void write(net::IWriteDataStream* stream, const char* data, size_t size)
    {
        Common::AutoLock guard(m_lock);
        m_outgoing.append(data, size);
        m_outgoing.flush(stream);
    }

    // Waits until the total received reaches target (10 s at most).
    void waitForReceived(uint64_t target)
    {
        const Common::Time deadline = Common::Time::Now() + int64_t(10000) * 1000;
        Common::AutoLock guard(m_lock);
        while (m_received < target)
            if (m_ready.WaitForTimeout(deadline) && m_received < target)
                throw std::runtime_error("echo timed out");
    }

    uint64_t received() const { return m_received; }

    bool hasDataToWrite() override { return m_outgoing.pending() > 0; }

    void onRead(net::IReadDataStream* stream) override
    {
        char buffer[65536];
        {
            Common::AutoLock guard(m_lock);
            for (;;)
            {
                const int n = stream->recv(sizeof(buffer), buffer);
                if (n > 0)
                {
                    m_received += uint64_t(n);
                    if (m_echo)
                        m_outgoing.append(buffer, size_t(n));
                }
                if (n < int(sizeof(buffer)))
                    break;
            }
            if (m_echo)
                m_outgoing.flush(dynamic_cast<net::IWriteDataStream*>(stream));
        }
        // After the lock is free, so that the woken waiter does not block on it at once.
        m_ready.Broadcast();
    }

    void onWrite(net::IWriteDataStream* stream) override
    {
        Common::AutoLock guard(m_lock);
        m_outgoing.flush(stream);
    }

    void onClose() override {}

private:
    const bool m_echo;
    Common::Lock m_lock;
    Common::ConditionVariable m_ready;
    selftest::WriteQueue m_outgoing; // guarded by m_lock
    std::atomic<uint64_t> m_received;
};

class EchoAcceptor : public net::IChannelAcceptor
{
public:
    // Echoes (or only counts) on every channel it accepts; the last one and its handler are kept so
    // that the channel can be closed and what arrived can be awaited.
    explicit EchoAcceptor(bool echo = true) : m_echo(echo) {}
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        // A working connection from the first byte, as one a handshake hands over is.
        channel->markEstablished();
        Common::AutoLock guard(m_lock);
        m_channel = channel;
        m_handler = new BenchHandler(m_echo);
        return m_handler;
    }
    Common::SmartPtr<BenchHandler> handler()
    {
        Common::AutoLock guard(m_lock);
        return m_handler;
    }
    void close()
    {
        Common::SmartPtr<net::IChannel> channel;
        {
            Common::AutoLock guard(m_lock);
            channel = m_channel;
            m_channel = nullptr;
        }
        if (channel)
            channel->close();
    }

private:
    const bool m_echo;
    Common::Lock m_lock;
    Common::SmartPtr<net::IChannel> m_channel;
    Common::SmartPtr<BenchHandler> m_handler;
};

net::SocketOptions socketOptions;

// The TLS material of the run; set by main before any benchmark runs.
std::string tlsCertificateFile; // certificate and unencrypted key for "localhost" and 127.0.0.1
std::string tlsServerOptions;
std::string tlsClientOptions; // trusts the certificate and checks the server's name

int freeLoopbackPort();

struct Tcp
{
    static int listenPort() { return 0; } // the system's choice
    static const char* scheme() { return "tcp"; }
    static const char* serverOptions() { return nullptr; }
    static const char* clientOptions() { return nullptr; }
};

struct Ssl
{
    static int listenPort() { return 0; }
    static const char* scheme() { return "ssl"; }
    static const char* serverOptions() { return tlsServerOptions.c_str(); }
    static const char* clientOptions() { return tlsClientOptions.c_str(); }
};

// WebSocket over the same connections; the clients are the transports' own socket-owning ones,
// the servers carry each connection as a layered channel over "tcp" or "ssl". No proxy lookup. A
// WebSocket server URI without a port means 80 or 443, so these listen on a port found free.
struct Ws
{
    static int listenPort() { return freeLoopbackPort(); }
    static const char* scheme() { return "ws"; }
    static const char* serverOptions() { return nullptr; }
    static const char* clientOptions() { return "EnableProxy=false"; }
};

struct Wss
{
    static int listenPort() { return freeLoopbackPort(); }
    static const char* scheme() { return "wss"; }
    static const char* serverOptions() { return tlsServerOptions.c_str(); }
    static const char* clientOptions()
    {
        static const std::string options = tlsClientOptions + "EnableProxy=false;";
        return options.c_str();
    }
};

net::IReactor* createReactor()
{
    return net::IReactor::createInstance(5000, 300000, 20);
}

std::string loopbackUri(int port, const char* scheme = "tcp")
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// An echoing (or only counting) channel server on a reactor.
template <class Transport = Tcp>
class ChannelEchoServer
{
public:
    explicit ChannelEchoServer(net::IReactor* reactor, bool echo = true)
        : m_factory(net::IChannelFactory::create(socketOptions)), m_acceptor(new EchoAcceptor(echo))
    {
        m_server =
            m_factory->startChannelServer(reactor, loopbackUri(Transport::listenPort(), Transport::scheme()).c_str(),
                                          m_acceptor, Transport::serverOptions());
    }
    ~ChannelEchoServer()
    {
        m_acceptor->close();
        m_server->close();
    }

    int port() const { return net::URI::FromString(m_server->getLocalURI()).getPort(); }
    // The handler of the last accepted channel.
    Common::SmartPtr<BenchHandler> lastHandler() const { return m_acceptor->handler(); }

private:
    Common::SmartPtr<net::IChannelFactory> m_factory;
    Common::SmartPtr<EchoAcceptor> m_acceptor;
    Common::SmartPtr<net::IChannelServer> m_server;
};

// A channel client of an echo server at a loopback port.
template <class Transport = Tcp>
class ChannelEchoClient
{
public:
    ChannelEchoClient(net::IReactor* reactor, int port)
        : m_factory(net::IChannelFactory::create(socketOptions)), m_client(new BenchHandler(false))
    {
        m_channel = m_factory->openChannel(reactor, loopbackUri(port, Transport::scheme()).c_str(), m_client,
                                           Transport::clientOptions());
    }
    ~ChannelEchoClient() { m_channel->close(); }

    void exchange(const std::string& bytes)
    {
        const uint64_t target = m_client->received() + bytes.size();
        send(bytes);
        m_client->waitForReceived(target);
    }

    void send(const std::string& bytes)
    {
        m_client->write(m_channel->getWriteDataStream(), bytes.data(), bytes.size());
    }

private:
    Common::SmartPtr<net::IChannelFactory> m_factory;
    Common::SmartPtr<BenchHandler> m_client;
    Common::SmartPtr<net::IChannel> m_channel;
};

// Starts a reactor and stops it at the end.
class RunningReactor
{
public:
    RunningReactor() : m_reactor(createReactor()) { m_reactor->startProcessing(); }
    ~RunningReactor() { m_reactor->stopProcessing(); }
    net::IReactor* get() const { return m_reactor; }

private:
    Common::SmartPtr<net::IReactor> m_reactor;
};

// Client and server in this process, on one reactor.
template <class Transport>
class ChannelEcho
{
public:
    ChannelEcho() : m_server(m_reactor.get()), m_client(m_reactor.get(), m_server.port()) {}
    void exchange(const std::string& bytes) { m_client.exchange(bytes); }

private:
    RunningReactor m_reactor;
    ChannelEchoServer<Transport> m_server;
    ChannelEchoClient<Transport> m_client;
};

// Client and server in this process, on one reactor; the server only counts what arrives.
template <class Transport>
class ChannelOneWay
{
public:
    ChannelOneWay() : m_server(m_reactor.get(), false), m_client(m_reactor.get(), m_server.port()), m_sent(0) {}
    void exchange(const std::string& bytes)
    {
        m_sent += bytes.size();
        m_client.send(bytes);
        m_server.lastHandler()->waitForReceived(m_sent);
    }

private:
    RunningReactor m_reactor;
    ChannelEchoServer<Transport> m_server;
    ChannelEchoClient<Transport> m_client;
    uint64_t m_sent;
};

void setNoDelay(int socket)
{
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Echoes with plain blocking sockets on a thread of its own, one connection after the other.
class PlainEchoServer : private Common::PlatformThread::IDelegate
{
public:
    PlainEchoServer() : m_listener(::socket(AF_INET, SOCK_STREAM, 0)), m_port(0), m_thread(0)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 4) != 0)
            throw std::runtime_error("plain listener failed");
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        Common::PlatformThread::Create(0, this, &m_thread);
    }
    ~PlainEchoServer()
    {
        ::shutdown(m_listener, SHUT_RDWR); // ends the accept
        Common::PlatformThread::Join(m_thread);
        ::close(m_listener);
    }

    int port() const { return m_port; }

private:
    void ThreadMain() override
    {
        for (;;)
        {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                return;
            setNoDelay(connection);
            serve(connection);
            ::close(connection);
        }
    }

    static void serve(int connection)
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            for (ssize_t done = 0; done < n;)
            {
                const ssize_t sent = ::send(connection, buffer + done, size_t(n - done), MSG_NOSIGNAL);
                if (sent <= 0)
                    return;
                done += sent;
            }
        }
    }

    int m_listener;
    int m_port;
    unsigned long m_thread;
};

// A plain blocking client of an echo server at a loopback port.
class PlainEchoClient
{
public:
    explicit PlainEchoClient(int port) : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("plain connect failed");
        setNoDelay(m_socket);
    }
    ~PlainEchoClient() { ::close(m_socket); }

    // Sends the bytes while reading the echo, so neither side's buffer blocks the other.
    void exchange(const std::string& bytes)
    {
        size_t sent = 0;
        size_t received = 0;
        char buffer[65536];
        while (received < bytes.size())
        {
            if (sent < bytes.size())
            {
                const ssize_t n =
                    ::send(m_socket, bytes.data() + sent, std::min<size_t>(65536, bytes.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    throw std::runtime_error("plain send failed");
                sent += size_t(n);
            }
            while (received < sent)
            {
                const ssize_t n = ::recv(m_socket, buffer, sizeof(buffer), sent < bytes.size() ? MSG_DONTWAIT : 0);
                if (n == 0)
                    throw std::runtime_error("plain echo ended");
                if (n < 0)
                    break;
                received += size_t(n);
            }
        }
    }

private:
    int m_socket;
};

// Client and server in this process.
class PlainEcho
{
public:
    PlainEcho() : m_client(m_server.port()) {}
    void exchange(const std::string& bytes) { m_client.exchange(bytes); }

private:
    PlainEchoServer m_server;
    PlainEchoClient m_client;
};

// The ports of the echo servers of the child process, once it runs.
int childChannelPort = 0;
int childPlainPort = 0;

// Clients of the child's servers.
class ChannelEchoAcrossProcesses
{
public:
    ChannelEchoAcrossProcesses() : m_client(m_reactor.get(), childChannelPort) {}
    void exchange(const std::string& bytes) { m_client.exchange(bytes); }

private:
    RunningReactor m_reactor;
    ChannelEchoClient<> m_client;
};

class PlainEchoAcrossProcesses
{
public:
    PlainEchoAcrossProcesses() : m_client(childPlainPort) {}
    void exchange(const std::string& bytes) { m_client.exchange(bytes); }

private:
    PlainEchoClient m_client;
};

template <class Echo>
void RoundTrip(benchmark::State& state)
{
    Echo echo;
    const std::string message(kSmallMessage, 'm');
    for (auto _ : state)
        echo.exchange(message);
    state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

template <class Echo>
void Transfer(benchmark::State& state)
{
    Echo echo;
    const std::string block(kLargeTransfer, 't');
    for (auto _ : state)
        echo.exchange(block);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeTransfer));
}

// openChannel and close of a channel to a server on a reactor, called from this thread, which is
// not the reactor's: the time openChannel takes, with the time close takes as a counter.
void OpenAndClose(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    RunningReactor reactor;
    ChannelEchoServer<> server(reactor.get());
    Common::SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(socketOptions));
    const std::string uri = loopbackUri(server.port());
    Common::SmartPtr<BenchHandler> handler(new BenchHandler(false));
    double closing = 0;
    for (auto _ : state)
    {
        const Clock::time_point start = Clock::now();
        Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), uri.c_str(), handler, nullptr));
        const Clock::time_point opened = Clock::now();
        channel->close();
        closing += std::chrono::duration<double>(Clock::now() - opened).count();
        state.SetIterationTime(std::chrono::duration<double>(opened - start).count());
    }
    state.counters["close_ms"] = state.iterations() ? closing * 1e3 / double(state.iterations()) : 0;
}

// From the start of openChannel to the end of the first 64-byte round trip on the new channel
// (a TLS server finishes its side of the handshake only after the client's openChannel returned),
// then close: p50 and p99 of that time as counters, the mean as the benchmark's time.
template <class Transport>
void OpenToUsable(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    RunningReactor reactor;
    ChannelEchoServer<Transport> server(reactor.get());
    Common::SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(socketOptions));
    const std::string uri = loopbackUri(server.port(), Transport::scheme());
    const std::string message(kSmallMessage, 'u');
    std::vector<double> samples;
    for (auto _ : state)
    {
        Common::SmartPtr<BenchHandler> handler(new BenchHandler(false));
        const Clock::time_point start = Clock::now();
        Common::SmartPtr<net::IChannel> channel(
            factory->openChannel(reactor.get(), uri.c_str(), handler, Transport::clientOptions()));
        handler->write(channel->getWriteDataStream(), message.data(), message.size());
        handler->waitForReceived(message.size());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        channel->close();
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e3;
}

// Writes bytes to one program's input while reading as many bytes from another's output (10 s at
// most), so that no pipe fills up and blocks the other.
void pipeThrough(int input, int output, const std::string& bytes)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t written = 0;
    size_t read = 0;
    char buffer[65536];
    while (read < bytes.size())
    {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("openssl pair timed out");
        pollfd fds[2] = {{output, POLLIN, 0}, {input, short(written < bytes.size() ? POLLOUT : 0), 0}};
        if (poll(fds, 2, 1000) < 0)
            continue;
        if (fds[1].revents & POLLOUT)
        {
            const ssize_t n = ::write(input, bytes.data() + written, std::min<size_t>(65536, bytes.size() - written));
            if (n > 0)
                written += size_t(n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP))
        {
            const ssize_t n = ::read(output, buffer, sizeof(buffer));
            if (n == 0)
                throw std::runtime_error("openssl pair ended");
            if (n > 0)
                read += size_t(n);
        }
    }
}

// A port on 127.0.0.1 that was free a moment ago (s_server prints its port only when not quiet).
int freeLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// s_client reads the bytes from its standard input and s_server writes them to its standard output.
class OpenSSLPair
{
public:
    OpenSSLPair() : m_port(std::to_string(freeLoopbackPort()))
    {
        m_server.reset(new selftest::PipedProgram({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + m_port,
                                                   "-cert", tlsCertificateFile, "-key", tlsCertificateFile}));
        // s_server needs a moment to listen; s_client gives up at once on a refused connection.
        for (int attempt = 0; attempt < 100 && !m_client; ++attempt)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(uint16_t(std::stoi(m_port)));
            // A listening s_server takes the probe, whose failed handshake it logs and forgets.
            const bool listening = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            ::close(probe);
            if (listening)
                m_client.reset(new selftest::PipedProgram({"openssl", "s_client", "-quiet", "-connect",
                                                           "127.0.0.1:" + m_port, "-CAfile", tlsCertificateFile,
                                                           "-verify_return_error", "-verify_hostname", "localhost"}));
        }
        if (!m_client)
            throw std::runtime_error("s_server did not listen");
        pipeThrough(m_client->inputDescriptor(), m_server->outputDescriptor(), "ready\n");
    }
    void exchange(const std::string& bytes)
    {
        pipeThrough(m_client->inputDescriptor(), m_server->outputDescriptor(), bytes);
    }

private:
    const std::string m_port;
    std::unique_ptr<selftest::PipedProgram> m_server;
    std::unique_ptr<selftest::PipedProgram> m_client;
};

BENCHMARK_TEMPLATE(RoundTrip, ChannelEcho<Tcp>)->Name("ChannelRoundTrip64B")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, PlainEcho)->Name("PlainRoundTrip64B")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, ChannelEcho<Tcp>)->Name("ChannelEcho1MiB")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, PlainEcho)->Name("PlainEcho1MiB")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, ChannelEchoAcrossProcesses)->Name("ChannelRoundTrip64BProcesses")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, PlainEchoAcrossProcesses)->Name("PlainRoundTrip64BProcesses")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, ChannelEchoAcrossProcesses)->Name("ChannelEcho1MiBProcesses")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, PlainEchoAcrossProcesses)->Name("PlainEcho1MiBProcesses")->UseRealTime();
BENCHMARK(OpenAndClose)->Name("OpenChannel")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Transfer, ChannelEcho<Ssl>)->Name("SSLChannelEcho1MiB")->UseRealTime();
BENCHMARK_TEMPLATE(OpenToUsable, Tcp)->Name("TCPOpenToUsable")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(OpenToUsable, Ssl)->Name("SSLOpenToUsable")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Transfer, ChannelOneWay<Ssl>)->Name("SSLChannelOneWay1MiB")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, OpenSSLPair)->Name("OpenSSLPairOneWay1MiB")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, ChannelEcho<Ws>)->Name("WSRoundTrip64B")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, ChannelEcho<Ws>)->Name("WSEcho1MiB")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, ChannelEcho<Ssl>)->Name("SSLRoundTrip64B")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, ChannelEcho<Wss>)->Name("WSSRoundTrip64B")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, ChannelEcho<Wss>)->Name("WSSEcho1MiB")->UseRealTime();

// Rates of the channel run and of the plain (or other) run, and their ratio.
void printRatio(const RatioReporter& reporter, const char* what, const std::string& channel, const std::string& plain,
                const char* channelLabel = "channel", const char* plainLabel = "plain")
{
    const double c = reporter.rate(channel);
    const double p = reporter.rate(plain);
    if (c == 0 || p == 0)
        return;
    std::printf("%-44s %s %9.1f/s, %s %9.1f/s, ratio %s/%s %.3f\n", what, channelLabel, c, plainLabel, p, channelLabel,
                plainLabel, c / p);
}

// One counter of two runs and their ratio.
void printCounterRatio(const RatioReporter& reporter, const char* what, const std::string& counter)
{
    const double ssl = reporter.counter("SSLOpenToUsable/manual_time", counter);
    const double tcp = reporter.counter("TCPOpenToUsable/manual_time", counter);
    if (ssl == 0 || tcp == 0)
        return;
    std::printf("%-44s ssl %8.3f ms, tcp %8.3f ms, ratio ssl/tcp %.2f\n", what, ssl, tcp, ssl / tcp);
}

// A key and a self-signed certificate for "localhost" and 127.0.0.1 in a folder of their own,
// removed by the destructor.
class TLSMaterial
{
public:
    TLSMaterial()
    {
        char folder[] = "/tmp/bench-channels-XXXXXX";
        if (!mkdtemp(folder))
            throw std::runtime_error("no temporary folder");
        m_folder = folder;
        const std::string key = m_folder + "/key.pem";
        const std::string certificate = m_folder + "/certificate.pem";
        if (selftest::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                  certificate, "-days", "1", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                                 "") != 0)
            throw std::runtime_error("openssl req failed");
        tlsCertificateFile = m_folder + "/both.pem";
        if (selftest::runProgram({"sh", "-c", "cat \"$0\" \"$1\" > \"$2\"", key, certificate, tlsCertificateFile},
                                 "") != 0)
            throw std::runtime_error("cannot join key and certificate");
        tlsServerOptions = "CertificateFile=" + tlsCertificateFile + ";PrivateKeyFile=" + tlsCertificateFile + ";";
        tlsClientOptions = "CAFile=" + tlsCertificateFile + ";";
        ::unlink(key.c_str());
        ::unlink(certificate.c_str());
    }
    ~TLSMaterial()
    {
        ::unlink(tlsCertificateFile.c_str());
        ::rmdir(m_folder.c_str());
    }

private:
    std::string m_folder;
};

// Pins the calling process to one cpu; false when the system refuses.
bool pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Takes this program's own options out of argv; false on a malformed one.
bool takeOptions(int& argc, char** argv, std::vector<int>& cpus)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument.rfind("--cpu=", 0) == 0)
        {
            std::string list = argument.substr(6);
            for (size_t start = 0; start <= list.size();)
            {
                const size_t end = std::min(list.find(',', start), list.size());
                char* stop = nullptr;
                const long cpu = std::strtol(list.c_str() + start, &stop, 10);
                if (stop != list.c_str() + end || end == start || cpu < 0 || cpu >= CPU_SETSIZE)
                    return false;
                cpus.push_back(int(cpu));
                start = end + 1;
            }
            if (cpus.size() > 2)
                return false;
        }
        else if (argument.rfind("--socket-buffers=", 0) == 0)
        {
            char* stop = nullptr;
            const long size = std::strtol(argument.c_str() + 17, &stop, 10);
            if (*stop != '\0' || stop == argument.c_str() + 17 || size < 0 || size > 1L << 30)
                return false;
            socketOptions.receiveBufferSize = int32_t(size);
            socketOptions.sendBufferSize = int32_t(size);
        }
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

void configureLogging()
{
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
}

// The child's life: starts both echo servers, tells their ports through report and serves until
// lifeline ends (the parent closed it, or died).
int serveAsChild(int report, int lifeline)
{
    configureLogging();
    {
        RunningReactor reactor;
        ChannelEchoServer<> channelServer(reactor.get());
        PlainEchoServer plainServer;
        const std::string ports =
            std::to_string(channelServer.port()) + " " + std::to_string(plainServer.port()) + "\n";
        if (::write(report, ports.data(), ports.size()) != ssize_t(ports.size()))
            return 1;
        ::close(report);
        char ignored;
        while (::read(lifeline, &ignored, 1) > 0)
        {
        }
    }
    log4cxx::LogManager::shutdown();
    return 0;
}

// The child process with the echo servers; started before this process has any thread.
class ServerProcess
{
public:
    ServerProcess() : m_pid(-1), m_lifeline(-1) {}
    ~ServerProcess()
    {
        if (m_lifeline >= 0)
            ::close(m_lifeline);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }

    // Starts the child, pinned to cpu when it is not negative; false when it does not come up.
    bool start(int cpu)
    {
        int report[2];
        int lifeline[2];
        if (pipe(report) != 0 || pipe(lifeline) != 0)
            return false;
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0)
        {
            ::close(report[0]);
            ::close(lifeline[1]);
            if (cpu >= 0)
                pinTo(cpu);
            _exit(serveAsChild(report[1], lifeline[0]));
        }
        ::close(report[1]);
        ::close(lifeline[0]);
        m_lifeline = lifeline[1];
        char text[64] = {};
        size_t length = 0;
        while (length < sizeof(text) - 1 && !std::memchr(text, '\n', length))
        {
            const ssize_t n = ::read(report[0], text + length, sizeof(text) - 1 - length);
            if (n <= 0)
                break;
            length += size_t(n);
        }
        ::close(report[0]);
        return std::sscanf(text, "%d %d", &childChannelPort, &childPlainPort) == 2;
    }

private:
    pid_t m_pid;
    int m_lifeline; // closing it tells the child to end
};

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<int> cpus;
    if (!takeOptions(argc, argv, cpus))
    {
        std::fprintf(stderr, "bench_channels: --cpu takes one or two cpu numbers, --socket-buffers a size in bytes\n");
        return 1;
    }
    std::unique_ptr<TLSMaterial> tls;
    try
    {
        tls.reset(new TLSMaterial);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench_channels: %s\n", e.what());
        return 1;
    }
    ServerProcess child;
    if (!child.start(cpus.empty() ? -1 : cpus.back()))
    {
        std::fprintf(stderr, "bench_channels: the echo server process did not start\n");
        return 1;
    }
    if (!cpus.empty() && !pinTo(cpus.front()))
    {
        std::fprintf(stderr, "bench_channels: cannot pin to cpu %d\n", cpus.front());
        return 1;
    }
    return runWithRatios(argc, argv, [](const RatioReporter& reporter) {
        printRatio(reporter, "64-byte round trips, one process", "ChannelRoundTrip64B/real_time",
                   "PlainRoundTrip64B/real_time");
        printRatio(reporter, "64-byte round trips, two processes", "ChannelRoundTrip64BProcesses/real_time",
                   "PlainRoundTrip64BProcesses/real_time");
        printRatio(reporter, "1 MiB echo transfers, one process", "ChannelEcho1MiB/real_time",
                   "PlainEcho1MiB/real_time");
        printRatio(reporter, "1 MiB echo transfers, two processes", "ChannelEcho1MiBProcesses/real_time",
                   "PlainEcho1MiBProcesses/real_time");
        const double opens = reporter.rate("OpenChannel/manual_time");
        if (opens > 0)
            std::printf("%-44s %.3f ms, close %.3f ms\n", "openChannel from another thread", 1e3 / opens,
                        reporter.counter("OpenChannel/manual_time", "close_ms"));
        printRatio(reporter, "1 MiB echo transfers, ssl against tcp", "SSLChannelEcho1MiB/real_time",
                   "ChannelEcho1MiB/real_time", "ssl", "tcp");
        printCounterRatio(reporter, "openChannel to usable, p50", "p50_ms");
        printCounterRatio(reporter, "openChannel to usable, p99", "p99_ms");
        printRatio(reporter, "1 MiB one way, ssl channels against openssl", "SSLChannelOneWay1MiB/real_time",
                   "OpenSSLPairOneWay1MiB/real_time", "ssl", "openssl");
        printRatio(reporter, "64-byte round trips, ws against tcp", "WSRoundTrip64B/real_time",
                   "ChannelRoundTrip64B/real_time", "ws", "tcp");
        printRatio(reporter, "1 MiB echo transfers, ws against tcp", "WSEcho1MiB/real_time",
                   "ChannelEcho1MiB/real_time", "ws", "tcp");
        printRatio(reporter, "64-byte round trips, wss against ssl", "WSSRoundTrip64B/real_time",
                   "SSLRoundTrip64B/real_time", "wss", "ssl");
        printRatio(reporter, "1 MiB echo transfers, wss against ssl", "WSSEcho1MiB/real_time",
                   "SSLChannelEcho1MiB/real_time", "wss", "ssl");
    });
}
