#include "ChannelTestDoubles.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "WebSocketTestPeers.h"

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IOneShotTimer.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/LogThrottle.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/PipedProgram.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "websocket/WebSocketTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using channeltest::kMebibyte;
using channeltest::RecordingHandler;
using channeltest::TestAcceptor;
using channeltest::tlsClientOptions;
using channeltest::tlsServerOptions;
using channeltest::waitUntil;
using Common::SmartPtr;

namespace {

using Clock = std::chrono::steady_clock;

int elapsedMilliseconds(Clock::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// How long a closing channel waits for its peer's close frame before it closes the socket.
const int kCloseBoundMs = 5000;
// A ceiling that only says a wait did not hang: the bound several times over, which a loaded machine
// keeps; a bound that was never armed has no end at all.
const int kNotHungMs = 4 * kCloseBoundMs;

// Whether the peer of socket has neither closed nor reset it yet (bytes waiting to be read are no end).
bool stillOpen(int socket)
{
    pollfd watched{socket, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 0;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmSize").
size_t statusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// The timer descriptors open in this process: a channel's deadline that is still watched holds one.
size_t openTimers()
{
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
    {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string() == "anon_inode:[timerfd]")
            ++count;
    }
    return count;
}

// Holds its channel as a gateway's handshake does, and lets it go when the channel ends. Counts
// its ends and its own destruction.
class ChannelHoldingHandler : public net::IChannelHandler
{
public:
    struct Counts
    {
        std::atomic<int> errors{0};
        std::atomic<int> closes{0};
        std::atomic<int> destroyed{0};
    };

    ChannelHoldingHandler(net::IChannel* channel, const std::shared_ptr<Counts>& counts)
        : m_channel(channel), m_counts(counts)
    {
    }
    ~ChannelHoldingHandler() override { ++m_counts->destroyed; }

    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream*) override {}
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override
    {
        ++m_counts->closes;
        release();
    }
    void onError() override
    {
        ++m_counts->errors;
        release();
    }

private:
    void release()
    {
        SmartPtr<net::IChannel> channel;
        std::lock_guard<std::mutex> guard(m_mutex);
        channel = m_channel; // let go of after the lock
        m_channel = nullptr;
    }

    std::mutex m_mutex;
    SmartPtr<net::IChannel> m_channel;
    const std::shared_ptr<Counts> m_counts;
};

// Keeps nothing of what it accepts: each channel and its handler live only through each other.
class HoldingAcceptor : public net::IChannelAcceptor
{
public:
    explicit HoldingAcceptor(const std::shared_ptr<ChannelHoldingHandler::Counts>& counts) : m_counts(counts) {}
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        ++accepted;
        return new ChannelHoldingHandler(channel, m_counts);
    }
    std::atomic<int> accepted{0};

private:
    const std::shared_ptr<ChannelHoldingHandler::Counts> m_counts;
};

// Reads nothing while reading is off (wantsToRead), collects otherwise.
class ThrottledHandler : public RecordingHandler
{
public:
    bool wantsToRead() override { return reading; }
    std::atomic<bool> reading{false};
};

// Sends from this thread until the channel has taken nothing for a second; the bytes it took, or
// more than limit when it never stopped taking them.
size_t sendUntilStalled(net::IWriteDataStream* stream, size_t limit)
{
    const std::string block(65536, 'x');
    size_t total = 0;
    Clock::time_point progress = Clock::now();
    while (total <= limit && Clock::now() - progress < std::chrono::seconds(1))
    {
        const int sent = stream->send(static_cast<int>(block.size()), block.data());
        if (sent < 0)
            break;
        if (sent > 0)
        {
            total += static_cast<size_t>(sent);
            progress = Clock::now();
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return total;
}

} // namespace

// What hostile or careless WebSocket peers can make a server (and a client) hold: handlers,
// buffered bytes, queued answers, reserved memory, time.
class WebSocketBoundsTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(WebSocketBoundsTest);
    CPPUNIT_TEST(testFailedUpgradesReleaseTheHandler);
    CPPUNIT_TEST(testHandlerThatStopsReadingStopsTheSender);
    CPPUNIT_TEST(testPingFloodWithoutReadsEndsTheChannel);
    CPPUNIT_TEST(testIdleConnectionsCostLittle);
    CPPUNIT_TEST(testAnnouncedFrameSizesReserveNothing);
    CPPUNIT_TEST(testUnansweredCloseEndsWithinItsBound);
    CPPUNIT_TEST(testRequestHeadSecretsAreHiddenAtTrace);
    CPPUNIT_TEST(testUserInfoIsRefusedByName);
    CPPUNIT_TEST(testMessagesBeforeEstablishmentAreBounded);
    CPPUNIT_TEST(testCloseDoesNotWaitForASilentPeer);
    CPPUNIT_TEST(testPeerTextsInLogLines);
    CPPUNIT_TEST(testSendOnAnotherReactorsThreadWakesTheChannelsOwn);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        m_factory = net::IChannelFactory::create(net::SocketOptions());
    }

    void tearDown() override { m_reactor.stop(); }

    // A connection that never completes the opening handshake releases the handler that holds its
    // channel, whichever way the handshake ends; over "wss" also one that never completes the TLS
    // handshake beneath it.
    void testFailedUpgradesReleaseTheHandler()
    {
        // A TLS record header announcing a greeting of 200 bytes, and the first 43 of them.
        const std::string halfGreeting =
            std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(32, '\x5a');
        const struct
        {
            const char* name;
            bool secure;
            std::string sent;
            bool closeAfterSending;
            int atLeastMs; // the end is not heard before
        } cases[] = {
            {"idle until the deadline", false, "", false, 4000},
            {"half a request, then the end", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, 0},
            {"half a request, then silence", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, 4000},
            {"plain HTTP (426)", false, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 0},
            {"upgrade without a key (400)", false,
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n",
             false, 0},
            {"upgrade of an unknown version (400)", false,
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 99\r\n\r\n",
             false, 0},
            {"wss: no TLS greeting until the deadline", true, "", false, 4000},
            {"wss: half a TLS greeting, then silence", true, halfGreeting, false, 4000},
            {"wss: half a TLS greeting, then the end", true, halfGreeting, true, 0},
        };
        for (const auto& c : cases)
        {
            const std::shared_ptr<ChannelHoldingHandler::Counts> counts(new ChannelHoldingHandler::Counts);
            SmartPtr<HoldingAcceptor> acceptor(new HoldingAcceptor(counts));
            SmartPtr<net::IChannelServer> server = startServer(c.secure, acceptor.get());
            const int socket = channeltest::connectLoopback(port(server));
            CPPUNIT_ASSERT_MESSAGE(c.name, waitUntil([&] { return acceptor->accepted == 1; }, 5000));
            const Clock::time_point start = Clock::now();
            if (!c.sent.empty())
                channeltest::sendAll(socket, c.sent);
            if (c.closeAfterSending)
                ::shutdown(socket, SHUT_WR);
            CPPUNIT_ASSERT_MESSAGE(c.name, waitUntil([&] { return counts->destroyed == 1; }, kNotHungMs));
            CPPUNIT_ASSERT_MESSAGE(c.name + std::string(" ") + std::to_string(elapsedMilliseconds(start)),
                                   elapsedMilliseconds(start) >= c.atLeastMs);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 1, counts->errors.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 0, counts->closes.load());
            // The server ended the connection, answered or not.
            CPPUNIT_ASSERT_MESSAGE(c.name, channeltest::endsWithin(socket, 5000));
            ::close(socket);
            server->close();
            CPPUNIT_ASSERT_MESSAGE(c.name, waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
        }
    }

    // A handler that does not want to read leaves the bytes with the sender, which stops within a
    // bound; once it reads again, everything arrives. (The peer is established: an unknown one may
    // send no more than a handshake object.)
    void testHandlerThatStopsReadingStopsTheSender()
    {
        for (const char* scheme : {"tcp", "ws", "wss"})
        {
            const bool secure = std::string(scheme) == "wss";
            SmartPtr<TestAcceptor> acceptor(new channeltest::EstablishingAcceptor);
            acceptor->makeHandler = [] { return new ThrottledHandler; };
            SmartPtr<net::IChannelServer> server =
                m_factory->startChannelServer(m_reactor.get(), (std::string(scheme) + "://localhost:0").c_str(),
                                              acceptor.get(), secure ? tlsServerOptions().c_str() : nullptr);
            SmartPtr<RecordingHandler> client(new RecordingHandler);
            SmartPtr<net::IChannel> channel = m_factory->openChannel(
                m_reactor.get(), (std::string(scheme) + "://localhost:" + std::to_string(port(server)) + "/").c_str(),
                client.get(), secure ? tlsClientOptions().c_str() : "EnableProxy=false");
            const size_t sent = sendUntilStalled(channel->getWriteDataStream(), 64 * kMebibyte);
            CPPUNIT_ASSERT_MESSAGE(scheme + (" took " + std::to_string(sent)), sent < 24 * kMebibyte);
            SmartPtr<ThrottledHandler> handler(dynamic_cast<ThrottledHandler*>(acceptor->handler(0).get()));
            CPPUNIT_ASSERT_MESSAGE(scheme, handler->receivedSize() == 0);
            handler->reading = true;
            acceptor->channel(0)->notifyInterestChanged();
            CPPUNIT_ASSERT_MESSAGE(scheme, waitUntil([&] { return handler->receivedSize() == sent; }, 60000));
            channel->close();
            server->close();
        }
    }

    // An established client that sends pings and never reads the pongs: the server ends the
    // connection once the answers waiting for it reach their bound (the send-buffer size).
    void testPingFloodWithoutReadsEndsTheChannel()
    {
        selftest::LogCapture capture("trellon.websocket.WSChannel", log4cxx::Level::getWarn());
        SmartPtr<TestAcceptor> acceptor(new channeltest::EstablishingAcceptor);
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const int socket = channeltest::rawWebSocketClient(port(server));
        CPPUNIT_ASSERT(socket != -1);
        const struct timeval bound = {0, 200000};
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
        const std::string ping = channeltest::maskedFrame(0x89, std::string(125, 'p'));
        const Clock::time_point start = Clock::now();
        while (acceptor->handler(0)->errors == 0 && Clock::now() - start < std::chrono::seconds(20))
            if (::send(socket, ping.data(), ping.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->errors == 1; }, 5000));
        // The line is throttled process-wide: an earlier test's line of its kind less than a second
        // ago holds it back, and a pong offered after the bound was passed adds a count of its own.
        net::LogThrottle::writeHeldLines();
        CPPUNIT_ASSERT(capture.count(log4cxx::Level::getWarn(),
                                     "more than 262144 bytes wait for the peer, ending the connection") >= 1);
        ::close(socket);
        server->close();
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
    }

    // An accepted connection that completed its opening handshake and sends nothing costs the
    // server at most 64 KiB.
    void testIdleConnectionsCostLittle()
    {
        const int kConnections = 200;
        for (bool secure : {false, true})
        {
            const char* name = secure ? "wss" : "ws";
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
            SmartPtr<net::IChannelServer> server = startServer(secure, acceptor.get());
            const std::string uri = std::string(name) + "://localhost:" + std::to_string(port(server)) + "/";
            {
                // One connection first, so that what every connection shares is there already.
                selftest::PipedProgram warmUp(idleClients(uri, 1, secure));
                std::string line;
                CPPUNIT_ASSERT_MESSAGE(name, warmUp.readLine(line, 20000) && line == "OPEN 1");
            }
            const size_t before = statusKiB("VmRSS");
            selftest::PipedProgram clients(idleClients(uri, kConnections, secure));
            std::string line;
            // 200 TLS handshakes of a script peer: minutes on a loaded machine.
            CPPUNIT_ASSERT_MESSAGE(name + (" " + line), clients.readLine(line, 150000) && line == "OPEN 200");
            CPPUNIT_ASSERT_MESSAGE(name,
                                   waitUntil([&] { return acceptor->acceptedCount() == kConnections + 1; }, 5000));
            const size_t after = statusKiB("VmRSS");
            [[maybe_unused]] const size_t grown = after > before ? after - before : 0;
            clients.closeInput();
            server->close();
            acceptor->closeAll();
            // Every connection ended, its closing handshake included, before the next round. The
            // clients reset their connections, so no end needs to wait for a closing deadline; what
            // is left says which: timers still watched, or channels whose end never came.
            const Clock::time_point closed = Clock::now();
            const bool allEnded = waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 20000);
            CPPUNIT_ASSERT_MESSAGE(name + (": " + std::to_string(m_reactor->subscriberCount()) +
                                           " subscribers left after " + std::to_string(elapsedMilliseconds(closed)) +
                                           " ms; timer descriptors open: " + std::to_string(openTimers())),
                                   allEnded);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // A sanitizer's allocator touches what it hands out: the figure means something only without.
            CPPUNIT_ASSERT_MESSAGE(name + (" grew " + std::to_string(grown) + " KiB"), grown <= 64 * kConnections);
#endif
        }
    }

    // On an established connection a frame header announcing a large message reserves nothing
    // beyond what arrives, whether it starts the message or continues it; one beyond the largest
    // message (64 MiB) ends the connection with status 1009.
    void testAnnouncedFrameSizesReserveNothing()
    {
        SmartPtr<TestAcceptor> acceptor(new channeltest::EstablishingAcceptor);
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        // A masked binary or continuation frame (fin: the last of its message) announcing size bytes
        // and carrying the first 10.
        const auto header = [](char opcode, bool fin, uint64_t size) {
            std::string frame{static_cast<char>(opcode | (fin ? 0x80 : 0)), '\xff'};
            for (int shift = 56; shift >= 0; shift -= 8)
                frame += static_cast<char>((size >> shift) & 0xff);
            return frame + std::string("\x11\x22\x33\x44", 4) + std::string(10, 'a');
        };
        const std::string fragment = channeltest::maskedFrame(0x02, "a"); // a first frame without fin
        const struct
        {
            const char* name;
            std::string sent;
        } cases[] = {
            {"a message announcing 31,999,990 bytes", header(0x02, true, 31999990)},
            {"a continuation announcing 60 MiB", fragment + header(0x00, true, 60 * kMebibyte)},
            {"a continuation announcing 60 MiB, not the last", fragment + header(0x00, false, 60 * kMebibyte)},
        };
        // 20 connections of each case send their bytes.
        const int kConnections = 20;
        for (const auto& c : cases)
        {
            std::vector<int> sockets;
            const size_t before = statusKiB("VmSize");
            for (int i = 0; i < kConnections; ++i)
            {
                sockets.push_back(channeltest::rawWebSocketClient(port(server)));
                CPPUNIT_ASSERT_MESSAGE(c.name, sockets.back() != -1);
                channeltest::sendAll(sockets.back(), c.sent);
            }
            // Every connection's bytes are read by the time the server answers a later one's ping.
            const int probe = channeltest::rawWebSocketClient(port(server));
            channeltest::sendAll(probe, channeltest::maskedFrame(0x89, "probe"));
            std::string pong;
            CPPUNIT_ASSERT_MESSAGE(c.name, channeltest::receiveExactly(probe, pong, 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Other threads of the process may give address space back meanwhile: a shrink is no growth.
            const size_t after = statusKiB("VmSize");
            const size_t grown = after > before ? after - before : 0;
            CPPUNIT_ASSERT_MESSAGE(c.name + (": address space grew " + std::to_string(grown) + " KiB"),
                                   grown < 64 * 1024);
            for (int socket : sockets)
                ::close(socket);
            ::close(probe);
        }
        // 2^31 bytes: the message would be too big.
        const int probe = channeltest::rawWebSocketClient(port(server));
        channeltest::sendAll(probe, header(0x02, true, uint64_t(1) << 31));
        std::string close;
        CPPUNIT_ASSERT(channeltest::receiveExactly(probe, close, 4));
        CPPUNIT_ASSERT_EQUAL(std::string("\x88"), close.substr(0, 1));
        CPPUNIT_ASSERT_EQUAL(std::string("\x03\xf1", 2), close.substr(2, 2));
        ::close(probe);
        server->close();
    }

    // A layered client that closes on the reactor thread to a server that never answers the close
    // frame ends the connection within the closing handshake's bound.
    void testUnansweredCloseEndsWithinItsBound()
    {
        std::atomic<bool> go{false};
        std::atomic<int> endedAfterMs{-1};
        channeltest::RawPeer silent(1, [&](int connection) {
            channeltest::answerUpgrade(connection);
            waitUntil([&] { return go.load(); }, 10000);
            channeltest::sendAll(connection, std::string("\x82\x01x", 3)); // makes the client close
            const Clock::time_point start = Clock::now();
            if (channeltest::endsWithin(connection, kNotHungMs + 5000))
                endedAfterMs = elapsedMilliseconds(start);
        });
        SmartPtr<websocket::WebSocketTransportProtocol> transport(
            new websocket::WebSocketTransportProtocol(socketio::socket_options()));
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        std::mutex mutex;
        SmartPtr<net::IChannel> channel;
        // Closes on the reactor thread, where nobody waits for the answer.
        handler->onReadHook = [&](RecordingHandler&) {
            SmartPtr<net::IChannel> closing;
            {
                std::lock_guard<std::mutex> guard(mutex);
                closing = channel;
            }
            if (closing)
                closing->close();
        };
        {
            SmartPtr<net::IChannel> opened =
                transport->openChannel2(m_reactor.get(), silent.uri().c_str(), handler.get(), nullptr);
            std::lock_guard<std::mutex> guard(mutex);
            channel = opened;
        }
        go = true;
        CPPUNIT_ASSERT(waitUntil([&] { return endedAfterMs >= 0; }, kNotHungMs + 10000));
        // The bound ended it: not before its time, and not never.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(endedAfterMs), endedAfterMs >= kCloseBoundMs - 1000);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(endedAfterMs), endedAfterMs < kNotHungMs);
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
        std::lock_guard<std::mutex> guard(mutex);
        channel = nullptr;
    }

    void testRequestHeadSecretsAreHiddenAtTrace()
    {
        selftest::LogCapture capture("trellon.websocket.WSChannel", log4cxx::Level::getTrace());
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const int socket = channeltest::rawWebSocketClient(
            port(server), "Authorization: Basic c2VjcmV0\r\nproxy-authorization: Basic c2VjcmV0\r\n"
                          "Cookie: session=secret\r\nX-Note: tab\there\r\n");
        CPPUNIT_ASSERT(socket != -1);
        ::close(socket);
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->errors == 1; }, 5000));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("Authorization: ***"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("Cookie: ***"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("X-Note: tab\\x09here"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("c2VjcmV0"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("session=secret"));
        server->close();
    }

    void testUserInfoIsRefusedByName()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const std::string uri = "ws://user:secret@127.0.0.1:" + std::to_string(port(server)) + "/";
        const std::string expected =
            "unable to connect:user info is not supported in a WebSocket URI ('ws://user:***@127.0.0.1:" +
            std::to_string(port(server)) + "/')";
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<websocket::WebSocketTransportProtocol> transport(
            new websocket::WebSocketTransportProtocol(socketio::socket_options()));
        CPPUNIT_ASSERT_EQUAL(expected, channeltest::failureOf([&] {
                                 m_factory->openChannel(m_reactor.get(), uri.c_str(), handler.get(),
                                                        "EnableProxy=false");
                             }));
        CPPUNIT_ASSERT_EQUAL(expected, channeltest::failureOf([&] {
                                 transport->openChannel2(m_reactor.get(), uri.c_str(), handler.get(), nullptr);
                             }));
        CPPUNIT_ASSERT_EQUAL(size_t(0), acceptor->acceptedCount());
        server->close();
    }

    // Until the connection above is established a peer's message holds at most 64 KiB: a frame
    // header announcing more ends the connection (1009) before any of it arrives, the channel says
    // so (its handler writes the record: no line of the library's or the channel's above DEBUG);
    // from then on a message of 1 MiB passes whole.
    void testMessagesBeforeEstablishmentAreBounded()
    {
        const selftest::LogCapture library("websocketpp", log4cxx::Level::getTrace());
        const selftest::LogCapture channelLines("trellon.websocket.WSChannel", log4cxx::Level::getTrace());
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        acceptor->makeHandler = [] { return new RecordingHandler(RecordingHandler::Mode::Collect); };
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const int early = channeltest::rawWebSocketClient(port(server));
        CPPUNIT_ASSERT(early != -1);
        const std::string largest = channeltest::maskedFrame(0x82, std::string(65536, 'a'));
        CPPUNIT_ASSERT(channeltest::sendAll(early, largest));
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->receivedSize() == 65536; }, 10000));
        // The header (2 + 8 bytes, then the masking key) of one byte more, and nothing of its payload.
        const std::string header = channeltest::maskedFrame(0x82, std::string(65537, 'b')).substr(0, 14);
        CPPUNIT_ASSERT(channeltest::sendAll(early, header));
        std::string close;
        CPPUNIT_ASSERT(channeltest::receiveExactly(early, close, 4));
        CPPUNIT_ASSERT_EQUAL(std::string("\x88"), close.substr(0, 1));
        CPPUNIT_ASSERT_EQUAL(std::string("\x03\xf1", 2), close.substr(2, 2));
        // The library writes its close frame while it reads the header, before the channel marks the
        // refusal, so the peer may read the frame first.
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->channel(0)->refusedOversizedMessage(); }, 5000));
        ::close(early);
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->errors.load() == 1; }, 5000));
        for (const selftest::LogCapture* capture : {&library, &channelLines})
            for (const log4cxx::LevelPtr& level : {log4cxx::Level::getWarn(), log4cxx::Level::getError()})
                CPPUNIT_ASSERT_EQUAL_MESSAGE(capture->lastLines(3), size_t(0), capture->count(level));

        const int established = channeltest::rawWebSocketClient(port(server));
        CPPUNIT_ASSERT(established != -1);
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->acceptedCount() == 2; }, 5000));
        acceptor->channel(1)->markEstablished();
        CPPUNIT_ASSERT(channeltest::sendAll(established, channeltest::maskedFrame(0x82, std::string(kMebibyte, 'c'))));
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(1)->receivedSize() == kMebibyte; }, 10000));
        CPPUNIT_ASSERT(!acceptor->channel(1)->refusedOversizedMessage());
        ::close(established);
        server->close();
    }

    // A close from a thread other than the reactor's returns at once though the peer never answers
    // the close frame, on the server side and on a layered client: the close frame reaches the peer
    // at once, and the reactor ends the connection within the closing handshake's bound.
    void testCloseDoesNotWaitForASilentPeer()
    {
        const auto timedClose = [](const SmartPtr<net::IChannel>& channel) {
            const Clock::time_point start = Clock::now();
            channel->close();
            return elapsedMilliseconds(start);
        };
        // The close frame (1000, "close") as a server sends it, unmasked.
        const std::string closeFrame = std::string("\x88\x07\x03\xe8", 4) + "close";

        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const int silent = channeltest::rawWebSocketClient(port(server));
        CPPUNIT_ASSERT(silent != -1);
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->acceptedCount() == 1; }, 5000));
        const Clock::time_point closed = Clock::now();
        const int serverCloseMs = timedClose(acceptor->channel(0));
        // The close returned while the reactor still waits for the peer's answer: a close that
        // waited for it would find the connection ended by the bound.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(serverCloseMs) + " ms", stillOpen(silent));
        std::string frame;
        CPPUNIT_ASSERT(channeltest::receiveExactly(silent, frame, closeFrame.size(), kNotHungMs));
        CPPUNIT_ASSERT_EQUAL(closeFrame, frame);
        CPPUNIT_ASSERT(channeltest::endsWithin(silent, kNotHungMs));
        const int endedAfterMs = elapsedMilliseconds(closed);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(endedAfterMs), endedAfterMs >= kCloseBoundMs - 1000);
        ::close(silent);
        server->close();

        std::atomic<int> clientEndedAfterMs{-1};
        std::atomic<bool> gotCloseFrame{false};
        channeltest::RawPeer peer(1, [&](int connection) {
            channeltest::answerUpgrade(connection);
            std::string header;
            gotCloseFrame = channeltest::receiveExactly(connection, header, 2, 10000) && header[0] == '\x88';
            const Clock::time_point start = Clock::now();
            if (channeltest::endsWithin(connection, kNotHungMs + 5000))
                clientEndedAfterMs = elapsedMilliseconds(start);
        });
        SmartPtr<websocket::WebSocketTransportProtocol> transport(
            new websocket::WebSocketTransportProtocol(socketio::socket_options()));
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<net::IChannel> channel =
            transport->openChannel2(m_reactor.get(), peer.uri().c_str(), handler.get(), nullptr);
        const int clientCloseMs = timedClose(channel);
        // A close that waited for the peer's answer would take the whole bound.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(clientCloseMs), clientCloseMs < kCloseBoundMs);
        CPPUNIT_ASSERT(waitUntil([&] { return clientEndedAfterMs >= 0; }, kNotHungMs + 10000));
        CPPUNIT_ASSERT(gotCloseFrame);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(clientEndedAfterMs), clientEndedAfterMs < kNotHungMs);
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
    }

    // What a peer or a listen URI brings into a log line: a listen URI's password is masked when
    // the server closes; an absolute request target loses its user info and its authority (the
    // channel's URI keeps path and query, its description and the library's lines show the query's
    // names, never their values); a close reason's line feed is escaped.
    void testPeerTextsInLogLines()
    {
        selftest::LogCapture serverLog("trellon.websocket.WebSocketChannelServer", log4cxx::Level::getInfo());
        selftest::LogCapture channelLog("trellon.websocket.WSChannel", log4cxx::Level::getTrace());
        selftest::LogCapture accessLog("websocketpp.access", log4cxx::Level::getTrace());
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server =
            m_factory->startChannelServer(m_reactor.get(), "ws://user:listenpw@127.0.0.1:0", acceptor.get(), nullptr);
        const std::string local = "ws://127.0.0.1:" + std::to_string(port(server));
        const int socket =
            channeltest::rawWebSocketClient(port(server), "", "ws://u:targetpw@elsewhere:1/model?x=querypw");
        CPPUNIT_ASSERT(socket != -1);
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->acceptedCount() == 1; }, 5000));
        // The URIs have their path before the first payload reaches the handler.
        CPPUNIT_ASSERT(channeltest::sendAll(socket, channeltest::maskedFrame(0x82, "hi")));
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->receivedSize() == 2; }, 5000));
        CPPUNIT_ASSERT_EQUAL(local + "/model?x=querypw", std::string(acceptor->channel(0)->getLocalURI()));
        CPPUNIT_ASSERT_EQUAL(size_t(0),
                             std::string(acceptor->channel(0)->ToString()).find(local + "/model?x=*** <-> "));
        CPPUNIT_ASSERT(channeltest::sendAll(socket, channeltest::maskedFrame(0x88, "\x03\xe8"
                                                                                   "bye\nFORGED line")));
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->closes == 1; }, 5000));
        ::close(socket);
        server->close();

        CPPUNIT_ASSERT_EQUAL(size_t(1), serverLog.count("close[http://user:***@127.0.0.1:"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), channelLog.count("bye\\x0aFORGED line"));
        CPPUNIT_ASSERT(accessLog.count("/model?x=***") >= 1);
        for (const selftest::LogCapture* capture : {&serverLog, &channelLog, &accessLog})
        {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(capture->lastLines(20), size_t(0), capture->count("listenpw"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(capture->lastLines(20), size_t(0), capture->count("targetpw"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(capture->lastLines(20), size_t(0), capture->count("querypw"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(capture->lastLines(20), size_t(0), capture->count("\n"));
        }
    }

    // With two reactors in the process, a send on the thread of the one that does not drive the
    // channel is a send from outside: the bytes it leaves behind wake the channel's own reactor,
    // which would otherwise write them only after its minute-long wait. Both client channels.
    void testSendOnAnotherReactorsThreadWakesTheChannelsOwn()
    {
        // Without a dead-socket sweep the channel's own reactor sleeps the whole minute unless woken.
        struct Running
        {
            SmartPtr<socketio::SelectReactor> reactor{new socketio::SelectReactor(0, 300000, 60000)};
            Running() { reactor->startProcessing(); }
            ~Running() { reactor->stopProcessing(); }
        } ownReactor;
        socketio::SelectReactor* own = ownReactor.reactor.get();
        selftest::BasicRunningReactor<socketio::SelectReactor> other;
        other.start();
        SmartPtr<websocket::WebSocketTransportProtocol> transport(
            new websocket::WebSocketTransportProtocol(socketio::socket_options()));
        const struct
        {
            const char* name;
            bool layered;
        } cases[] = {{"socket-owning channel", false}, {"layered channel", true}};
        for (const auto& c : cases)
        {
            std::atomic<bool> go{false};
            std::atomic<size_t> expected{0};
            std::atomic<size_t> delivered{0};
            channeltest::RawPeer peer(1, [&](int connection) {
                channeltest::answerUpgrade(connection);
                waitUntil([&] { return go.load(); }, 20000);
                // Adds up the payload lengths of the complete frames that arrive (masked, as a client
                // sends them).
                std::string bytes;
                const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
                while (delivered < expected && Clock::now() < until && channeltest::waitReadable(connection, 1000))
                {
                    char buffer[65536];
                    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
                    if (n <= 0)
                        break;
                    bytes.append(buffer, static_cast<size_t>(n));
                    while (bytes.size() >= 2)
                    {
                        uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
                        const size_t extension = length == 126 ? 2 : length == 127 ? 8 : 0;
                        if (bytes.size() < 2 + extension)
                            break;
                        if (extension > 0)
                            length = 0;
                        for (size_t i = 0; i < extension; ++i)
                            length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
                        const size_t header = 2 + extension + 4;
                        if (bytes.size() < header + length)
                            break;
                        delivered += static_cast<size_t>(length);
                        bytes.erase(0, header + static_cast<size_t>(length));
                    }
                }
            });
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            SmartPtr<net::IChannel> channel =
                c.layered ? transport->openChannel2(own, peer.uri().c_str(), handler.get(), nullptr)
                          : transport->openChannel(own, peer.uri().c_str(), handler.get(), nullptr);
            // Sends until the channel takes no more while the peer reads nothing: the socket fills,
            // and the rest waits in the channel for its reactor.
            std::atomic<bool> sent{false};
            size_t taken = 0;
            SmartPtr<net::IOneShotTimer> sender = net::IOneShotTimer::create(0, [&] {
                const std::string block(65536, 'x');
                for (int i = 0; i < 1024; ++i)
                {
                    const int n = channel->getWriteDataStream()->send(static_cast<int>(block.size()), block.data());
                    if (n <= 0)
                        break;
                    taken += static_cast<size_t>(n);
                }
                sent = true;
            });
            sender->start(other.get());
            CPPUNIT_ASSERT_MESSAGE(c.name, waitUntil([&] { return sent.load(); }, 10000));
            CPPUNIT_ASSERT_MESSAGE(c.name, taken > 0);
            expected = taken;
            go = true;
            CPPUNIT_ASSERT_MESSAGE(c.name + (": " + std::to_string(delivered) + " of " + std::to_string(taken)),
                                   waitUntil([&] { return delivered.load() == taken; }, 10000));
            channel->close();
            channel = nullptr;
            sender = nullptr;
            // The peer leaves once it has read all: the reactor then ends the closing channel.
            CPPUNIT_ASSERT_MESSAGE(c.name, waitUntil([&] { return own->subscriberCount() == 0; }, 10000));
        }
    }

private:
    SmartPtr<net::IChannelServer> startServer(bool secure, net::IChannelAcceptor* acceptor)
    {
        return m_factory->startChannelServer(m_reactor.get(), secure ? "wss://localhost:0" : "ws://127.0.0.1:0",
                                             acceptor, secure ? tlsServerOptions().c_str() : nullptr);
    }

    static uint16_t port(const SmartPtr<net::IChannelServer>& server)
    {
        return net::URI::FromString(server->getLocalURI()).getPort();
    }

    static std::vector<std::string> idleClients(const std::string& uri, int count, bool secure)
    {
        return channeltest::idleClientsCommand(uri, count, secure ? channeltest::TestCertificates::get().rootFile : "");
    }

    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    SmartPtr<net::IChannelFactory> m_factory;
};

SELFTEST_SUITE(WebSocketBoundsTest);
