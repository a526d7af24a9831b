#include "TestSupport.h"

#include "ChannelTestDoubles.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IChannelServer.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/URI.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WriteQueue.h"
#include "socketio/SelectReactor.h"
#include "socketio/socket_options.h"
#include "tcp/TCPTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Common::SmartPtr;

namespace {

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Queues what it is given on any thread and sends what the socket takes at once; the reactor sends
// the rest in onWrite, as every writing handler of the system does.
class QueueingWriter : public net::IChannelHandler
{
public:
    void write(net::IWriteDataStream* stream, const std::string& bytes)
    {
        Common::AutoLock guard(m_lock);
        m_outgoing.append(bytes.data(), bytes.size());
        m_outgoing.flush(stream, 1 << 20);
    }
    size_t pending() const { return m_outgoing.pending(); }

    bool hasDataToWrite() override { return pending() > 0; }
    void onRead(net::IReadDataStream* stream) override
    {
        char ignored[256];
        while (stream->recv(sizeof(ignored), ignored) == static_cast<int>(sizeof(ignored)))
        {
        }
    }
    void onWrite(net::IWriteDataStream* stream) override
    {
        Common::AutoLock guard(m_lock);
        m_outgoing.flush(stream, 1 << 20);
    }
    void onClose() override {}

private:
    Common::Lock m_lock;
    selftest::WriteQueue m_outgoing;
};

// Reads from a plain socket until total bytes have come, counting them in received; gives up at
// the end of the stream or after 10 s without data.
void receiveAll(int socket, size_t total, std::atomic<size_t>& received)
{
    char buffer[65536];
    while (received < total)
    {
        pollfd readable = {socket, POLLIN, 0};
        if (::poll(&readable, 1, 10000) != 1)
            return;
        const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return;
        received += static_cast<size_t>(n);
    }
}

// A plain listening socket on loopback.
class PlainListener
{
public:
    PlainListener() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        CPPUNIT_ASSERT(::listen(m_socket, 4) == 0);
    }
    ~PlainListener() { ::close(m_socket); }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(channeltest::localPort(m_socket)); }
    int accept() const { return ::accept(m_socket, nullptr, nullptr); }

private:
    int m_socket;
};

} // namespace

// A reactor whose wait ends by itself only after a minute (its select time-out and its dead-socket
// sweep): work that another thread gives it must not wait for that. A lost wake-up leaves the work
// waiting that minute, which every bound here is far below; the bounds are only far above what the
// work takes on a loaded machine.
class ReactorWakeUpTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ReactorWakeUpTest);
    CPPUNIT_TEST(testBytesLeftBehindByAnotherThreadGoAtOnce);
    CPPUNIT_TEST(testOpenCloseAndStopFromAnotherThreadReturnPromptly);
    CPPUNIT_TEST(testWakeUpsFromManyThreadsAtOnceAreNeverLost);
    CPPUNIT_TEST_SUITE_END();

    static constexpr int selectTimeoutMs = 60000;
    // A quarter of the select time-out.
    static constexpr int promptMs = 15000;

public:
    void setUp() override
    {
        m_reactor.start(selectTimeoutMs, selectTimeoutMs);
        m_transport = new tcp::TCPTransportProtocol(socketio::socket_options());
    }

    void tearDown() override
    {
        m_reactor.stop();
        m_transport = nullptr;
    }

    void testBytesLeftBehindByAnotherThreadGoAtOnce()
    {
        const size_t total = 8 << 20;
        const size_t piece = 1 << 20;
        PlainListener listener;
        SmartPtr<QueueingWriter> writer(new QueueingWriter);
        SmartPtr<net::IChannel> channel(m_transport->openChannel(m_reactor, listener.uri().c_str(), writer, nullptr));
        const int peer = listener.accept();
        CPPUNIT_ASSERT(peer >= 0);
        std::atomic<size_t> received{0};
        channeltest::TestThread reader([&] { receiveAll(peer, total, received); });

        // Each megabyte is more than the socket takes at once; the next one goes once it is out,
        // so every piece needs the reactor to take over from this thread.
        const Clock::time_point start = Clock::now();
        bool allWent = true;
        for (size_t sent = 0; sent < total && allWent; sent += piece)
        {
            writer->write(channel->getWriteDataStream(), std::string(piece, static_cast<char>('a' + sent / piece)));
            allWent = channeltest::waitUntil([&] { return writer->pending() == 0; }, promptMs);
        }
        allWent = allWent && channeltest::waitUntil([&] { return received == total; }, promptMs);
        const long long elapsed = millisecondsSince(start);
        reader.join();
        channel->close();
        ::close(peer);
        CPPUNIT_ASSERT_MESSAGE("8 MiB stalled after " + std::to_string(elapsed) + " ms", allWent);
        CPPUNIT_ASSERT_EQUAL(total, static_cast<size_t>(received));
    }

    void testOpenCloseAndStopFromAnotherThreadReturnPromptly()
    {
        // A server keeps the reactor in select, where only the wake-up reaches it.
        SmartPtr<channeltest::TestAcceptor> acceptor(new channeltest::TestAcceptor);
        SmartPtr<net::IChannelServer> server(
            m_transport->startChannelServer(m_reactor, "tcp://127.0.0.1:0", acceptor, nullptr));
        const std::string uri =
            "tcp://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort());
        SmartPtr<channeltest::RecordingHandler> handler(new channeltest::RecordingHandler);
        for (int round = 0; round < 3; ++round)
        {
            Clock::time_point start = Clock::now();
            SmartPtr<net::IChannel> channel(m_transport->openChannel(m_reactor, uri.c_str(), handler, nullptr));
            const long long opening = millisecondsSince(start);
            start = Clock::now();
            channel->close();
            const long long closing = millisecondsSince(start);
            CPPUNIT_ASSERT_MESSAGE("openChannel took " + std::to_string(opening) + " ms", opening < promptMs);
            CPPUNIT_ASSERT_MESSAGE("close took " + std::to_string(closing) + " ms", closing < promptMs);
        }
        acceptor->closeAll();
        server->close();
        const Clock::time_point start = Clock::now();
        m_reactor->stopProcessing();
        CPPUNIT_ASSERT(millisecondsSince(start) < promptMs);
    }

    void testWakeUpsFromManyThreadsAtOnceAreNeverLost()
    {
        // Four channels written from four threads at once, each piece more than the socket takes:
        // wake-ups cross each other and the reactor's reset of the last one. A lost one leaves a
        // piece waiting for the select time-out.
        const int channels = 4;
        const int rounds = 40;
        const size_t piece = 768 << 10;
        PlainListener listener;
        std::vector<SmartPtr<QueueingWriter>> writers;
        std::vector<SmartPtr<net::IChannel>> opened;
        std::vector<int> peers;
        for (int c = 0; c < channels; ++c)
        {
            writers.push_back(new QueueingWriter);
            opened.push_back(m_transport->openChannel(m_reactor, listener.uri().c_str(), writers.back(), nullptr));
            peers.push_back(listener.accept());
            CPPUNIT_ASSERT(peers.back() >= 0);
        }
        std::atomic<long long> slowest{0};
        {
            std::vector<std::unique_ptr<channeltest::TestThread>> threads;
            for (int c = 0; c < channels; ++c)
            {
                const int peer = peers[c];
                threads.emplace_back(new channeltest::TestThread([peer, rounds, piece] {
                    std::atomic<size_t> received{0};
                    receiveAll(peer, rounds * piece, received);
                }));
                QueueingWriter* writer = writers[c];
                net::IWriteDataStream* stream = opened[c]->getWriteDataStream();
                threads.emplace_back(new channeltest::TestThread([&, writer, stream] {
                    const std::string bytes(piece, 'w');
                    for (int round = 0; round < rounds && slowest < promptMs; ++round)
                    {
                        const Clock::time_point begin = Clock::now();
                        writer->write(stream, bytes);
                        channeltest::waitUntil([&] { return writer->pending() == 0; }, promptMs);
                        const long long took = millisecondsSince(begin);
                        long long seen = slowest;
                        while (took > seen && !slowest.compare_exchange_weak(seen, took))
                        {
                        }
                    }
                }));
            }
            for (auto& thread : threads)
            {
                thread->join();
                CPPUNIT_ASSERT_EQUAL(std::string(), thread->failure());
            }
        }
        for (int c = 0; c < channels; ++c)
        {
            opened[c]->close();
            ::close(peers[c]);
        }
        CPPUNIT_ASSERT_MESSAGE("the slowest piece took " + std::to_string(slowest) + " ms", slowest < promptMs);
    }

private:
    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    SmartPtr<tcp::TCPTransportProtocol> m_transport;
};

SELFTEST_SUITE(ReactorWakeUpTest);
