// Loopback echo through the channel factory and the select reactor, next to a plain blocking-socket
// echo on the same machine in the same run: small-message round trips per second and 1 MiB
// transfer throughput, printed with the ratio channel / plain.
//
//   bench_channels [--benchmark_min_time=<seconds>] [other Google Benchmark flags]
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

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

const size_t kSmallMessage = 64;
const size_t kLargeTransfer = 1 << 20;

// Sends what it is given, keeping what the socket does not take for onWrite; counts what it reads
// and, in echo mode, sends it back. waitForReceived blocks the caller until enough has arrived.
class BenchHandler : public net::IChannelHandler
{
public:
    explicit BenchHandler(bool echo) : m_echo(echo), m_ready(&m_lock), m_offset(0), m_pending(0), m_received(0) {}

    void write(net::IWriteDataStream* stream, const char* data, size_t size)
    {
        Common::AutoLock guard(m_lock);
        m_outgoing.append(data, size);
        flushLocked(stream);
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

    bool hasDataToWrite() override { return m_pending > 0; }

    void onRead(net::IReadDataStream* stream) override
    {
        char buffer[65536];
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
            flushLocked(dynamic_cast<net::IWriteDataStream*>(stream));
        m_ready.Broadcast();
    }

    void onWrite(net::IWriteDataStream* stream) override
    {
        Common::AutoLock guard(m_lock);
        flushLocked(stream);
    }

    void onClose() override {}

private:
    void flushLocked(net::IWriteDataStream* stream)
    {
        while (m_offset < m_outgoing.size())
        {
            const int sent = stream->send(int(std::min<size_t>(65536, m_outgoing.size() - m_offset)), m_outgoing.data() + m_offset);
            if (sent <= 0)
                break;
            m_offset += size_t(sent);
        }
        if (m_offset == m_outgoing.size())
        {
            m_outgoing.clear();
            m_offset = 0;
        }
        m_pending = m_outgoing.size() - m_offset;
    }

    const bool m_echo;
    Common::Lock m_lock;
    Common::ConditionVariable m_ready;
    std::string m_outgoing;
    size_t m_offset;
    std::atomic<size_t> m_pending;
    std::atomic<uint64_t> m_received;
};

class EchoAcceptor : public net::IChannelAcceptor
{
public:
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        m_channel = channel;
        return new BenchHandler(true);
    }
    void close()
    {
        if (m_channel)
            m_channel->close();
    }

private:
    Common::SmartPtr<net::IChannel> m_channel;
};

// One client channel to an echoing channel server, both on one reactor.
class ChannelEcho
{
public:
    ChannelEcho()
        : m_reactor(net::IReactor::createInstance(5000, 300000, 20)),
          m_factory(net::IChannelFactory::create(net::SocketOptions())),
          m_acceptor(new EchoAcceptor),
          m_client(new BenchHandler(false))
    {
        m_reactor->startProcessing();
        m_server = m_factory->startChannelServer(m_reactor, "tcp://127.0.0.1:0", m_acceptor, nullptr);
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(net::URI::FromString(m_server->getLocalURI()).getPort());
        m_channel = m_factory->openChannel(m_reactor, uri.c_str(), m_client, nullptr);
    }

    ~ChannelEcho()
    {
        m_channel->close();
        m_acceptor->close();
        m_server->close();
        m_reactor->stopProcessing();
    }

    void exchange(const std::string& bytes)
    {
        const uint64_t target = m_client->received() + bytes.size();
        m_client->write(m_channel->getWriteDataStream(), bytes.data(), bytes.size());
        m_client->waitForReceived(target);
    }

private:
    Common::SmartPtr<net::IReactor> m_reactor;
    Common::SmartPtr<net::IChannelFactory> m_factory;
    Common::SmartPtr<EchoAcceptor> m_acceptor;
    Common::SmartPtr<BenchHandler> m_client;
    Common::SmartPtr<net::IChannelServer> m_server;
    Common::SmartPtr<net::IChannel> m_channel;
};

void setNoDelay(int socket)
{
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The same echo with plain blocking sockets and a thread of its own on the server side.
class PlainEcho : private Common::PlatformThread::IDelegate
{
public:
    PlainEcho() : m_thread(0)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0)
            throw std::runtime_error("plain listener failed");
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (connect(m_client, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("plain connect failed");
        m_server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        setNoDelay(m_client);
        setNoDelay(m_server);
        Common::PlatformThread::Create(0, this, &m_thread);
    }

    ~PlainEcho()
    {
        ::shutdown(m_client, SHUT_WR);
        Common::PlatformThread::Join(m_thread);
        ::close(m_client);
        ::close(m_server);
    }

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
                const ssize_t n = ::send(m_client, bytes.data() + sent, std::min<size_t>(65536, bytes.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    throw std::runtime_error("plain send failed");
                sent += size_t(n);
            }
            while (received < sent)
            {
                const ssize_t n = ::recv(m_client, buffer, sizeof(buffer), sent < bytes.size() ? MSG_DONTWAIT : 0);
                if (n == 0)
                    throw std::runtime_error("plain echo ended");
                if (n < 0)
                    break;
                received += size_t(n);
            }
        }
    }

private:
    void ThreadMain() override
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t n = ::recv(m_server, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            for (ssize_t done = 0; done < n;)
            {
                const ssize_t sent = ::send(m_server, buffer + done, size_t(n - done), MSG_NOSIGNAL);
                if (sent <= 0)
                    return;
                done += sent;
            }
        }
    }

    int m_client;
    int m_server;
    unsigned long m_thread;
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

BENCHMARK_TEMPLATE(RoundTrip, ChannelEcho)->Name("ChannelRoundTrip64B")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, PlainEcho)->Name("PlainRoundTrip64B")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, ChannelEcho)->Name("ChannelEcho1MiB")->UseRealTime();
BENCHMARK_TEMPLATE(Transfer, PlainEcho)->Name("PlainEcho1MiB")->UseRealTime();

// Rates of the channel run and of the plain run, and their ratio.
void printRatio(const RatioReporter& reporter, const char* what, const std::string& channel, const std::string& plain)
{
    const double c = reporter.rate(channel);
    const double p = reporter.rate(plain);
    if (c == 0 || p == 0)
        return;
    std::printf("%-40s channel %.0f/s, plain %.0f/s, ratio channel/plain %.3f\n", what, c, p, c / p);
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    printRatio(reporter, "64-byte round trips", "ChannelRoundTrip64B/real_time", "PlainRoundTrip64B/real_time");
    printRatio(reporter, "1 MiB echo transfers", "ChannelEcho1MiB/real_time", "PlainEcho1MiB/real_time");
    benchmark::Shutdown();
    log4cxx::LogManager::shutdown();
    return 0;
}
