/*
 * Runs the client side of the "ws" and "wss" transports against peers that echo, close, stay
 * silent, answer wrongly or read late. Most cases open a channel through a transport on a running
 * reactor: the test thread sends and closes, the reactor thread delivers bytes and endings to a
 * CollectingHandler, and a peer plays the server. Two cases build a channel straight on a
 * connected socket, without a reactor, to look at its output ring and its cleanup. What crosses
 * threads is atomic or under a mutex, and results are awaited with bounded polling. Several cases
 * also compare descriptor or subscriber counts, so an open that fails must leave nothing behind.
 */
#include "MockWebSocketServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "WebSocketTestPeers.h"

#include "Common/SmartPtr.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "websocket/InternalException.h"
#include "websocket/WebSocketChannel.h"
#include "websocket/WebSocketSecureTransportProtocol.h"
#include "websocket/WebSocketTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>
#include <websocketpp/base64/base64.hpp>
#include <websocketpp/sha1/sha1.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using channeltest::answerUpgrade;
using channeltest::headerValue;
using channeltest::openDescriptors;
using channeltest::PythonPeer;
using channeltest::RawPeer;
using channeltest::readRequest;
using channeltest::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

// Collects every byte and how the channel ended.
class CollectingHandler : public net::IChannelHandler
{
public:
    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream* stream) override
    {
        // One recv per callback, up to 65536 bytes; a larger message is put together in m_received
        // over several calls.
        char buffer[65536];
        const int count = stream->recv(sizeof(buffer), buffer);
        std::lock_guard<std::mutex> guard(m_mutex);
        // A count of zero or below must not reach append: cast to size_t, -1 would become a huge
        // length.
        if (count > 0)
            m_received.append(buffer, static_cast<size_t>(count));
    }
    void onWrite(net::IWriteDataStream*) override {}
    // The two endings are counted apart and onError does not pass on to onClose, so a test can
    // tell which one came and can see from the sum that none did.
    void onClose() override { ++closes; }
    void onError() override { ++errors; }

    // Lets a polling wait watch the progress without copying the whole text on every look.
    size_t receivedSize()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_received.size();
    }
    std::string received()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_received;
    }

    // Atomic because the callbacks raise them while the test thread polls them without the mutex.
    std::atomic<int> closes{0};
    std::atomic<int> errors{0};

private:
    std::mutex m_mutex;
    std::string m_received;
};

// A channel whose output stays in its ring once held: what send takes is then exactly visible.
class HoldingChannel : public websocket::WebSocketChannel
{
public:
    using websocket::WebSocketChannel::WebSocketChannel;
    // Starts false so that the opening handshake can leave; a test sets it only once the
    // connection is open. It is a plain bool, which suffices while one thread both sets it and
    // sends.
    bool hold = false;
    int64_t freeRoom() { return outputBuffer().writeAvailable(); }

protected:
    // While held, this reports success without writing, so the caller carries on as if flushed and
    // the bytes stay in the ring, where freeRoom shows them.
    bool flushWriteToSocket() override { return hold ? true : websocket::WebSocketChannel::flushWriteToSocket(); }
};

// Returns a connected socket on which no handshake has been made yet. The callers hand it straight
// to a channel, which then has the descriptor to close.
socketio::socket_t connectTo(const std::string& uri)
{
    socketio::socket_options options;
    return socketio::SocketConnect(net::URI::FromString(uri), options);
}

} // namespace

// CppUnit makes a separate fixture object for each case, so reactor, transports and subscriber
// count start fresh. A case may therefore expect exactly zero subscribers once its own channels
// are gone.
class WebSocketPeerTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(WebSocketPeerTest);
    CPPUNIT_TEST(testMebibyteBothWaysWithAnIndependentPeer);
    CPPUNIT_TEST(testPeerCloseStatusDecidesTheReport);
    CPPUNIT_TEST(testFailedSecureHandshakesLeaveNoDescriptor);
    CPPUNIT_TEST(testCloseInsideACallbackDoesNotWait);
    CPPUNIT_TEST(testSilentPeerTimesTheHandshakeOut);
    CPPUNIT_TEST(testRefusedUpgradeNamesTheStatus);
    CPPUNIT_TEST(testStatusCodesOutOfRangeFailTheOpen);
    CPPUNIT_TEST(testFramesAreMaskedWithFreshKeys);
    CPPUNIT_TEST(testSendKeepsRoomForTheLibrarysOwnFrames);
    CPPUNIT_TEST(testBytesLeftBySendFromAnotherThreadWakeTheReactor);
    CPPUNIT_TEST(testOpenFailuresLeaveNoDescriptor);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        m_transport = new websocket::WebSocketTransportProtocol(socketio::socket_options());
        m_secureTransport = new websocket::WebSocketSecureTransportProtocol(socketio::socket_options());
    }

    // CppUnit also calls this after a failed assertion in a case, so the reactor thread does not
    // run on into the next one.
    void tearDown() override { m_reactor.stop(); }

    void testMebibyteBothWaysWithAnIndependentPeer()
    {
        for (const bool secure : {false, true})
        {
            // An empty certificate file makes the peer a plain one; the same convention serves the
            // other cases that use PythonPeer.
            PythonPeer peer({}, secure ? channeltest::TestCertificates::get().serverFile : "");
            Common::SmartPtr<CollectingHandler> handler(new CollectingHandler);
            // Must exist before the open, since the line counted below is logged while the
            // connection is being made.
            selftest::LogCapture access("websocketpp.access", log4cxx::Level::getDebug());
            Common::SmartPtr<net::IChannel> channel =
                open(secure, peer.uri(secure ? "wss" : "ws", "localhost"), handler);
            CPPUNIT_ASSERT_EQUAL(size_t(1),
                                 access.count(log4cxx::Level::getDebug(), "[connect] Successful connection"));
            CPPUNIT_ASSERT_EQUAL(std::string(secure ? "wss://" : "ws://"),
                                 std::string(channel->getLocalURI()).substr(0, secure ? 6 : 5));

            // 1048576 bytes from a generator with a fixed seed, so each run sends the same data
            // and a failure can be repeated.
            std::string sent(1 << 20, '\0');
            std::mt19937 random(36);
            for (char& byte : sent)
                byte = static_cast<char>(random());
            // From the test thread while the reactor thread reads the echo.
            size_t offset = 0;
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
            while (offset < sent.size() && Clock::now() < deadline)
            {
                // send may take less than it is offered, so the next round goes on from offset.
                // Zero means no room just now and is retried after a short sleep; a negative
                // result is a failure.
                const int taken =
                    channel->getWriteDataStream()->send(static_cast<int>(sent.size() - offset), sent.data() + offset);
                CPPUNIT_ASSERT(taken >= 0);
                offset += static_cast<size_t>(taken);
                if (taken == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Also catches the deadline: if the loop ran out of time, offset is still short of the
            // full size.
            CPPUNIT_ASSERT_EQUAL(sent.size(), offset);
            // At least, not exactly, the sent size: surplus bytes end the wait too, and the
            // comparison after it then fails on them.
            CPPUNIT_ASSERT(waitUntil([&] { return handler->receivedSize() >= sent.size(); }, 30000));
            CPPUNIT_ASSERT(handler->received() == sent);
            channel->close();
            // An end brought about by our own close is not reported to the handler, and afterwards
            // send answers -1 rather than 0, which would mean "try again".
            CPPUNIT_ASSERT_EQUAL(0, handler->closes + handler->errors);
            CPPUNIT_ASSERT_EQUAL(-1, channel->getWriteDataStream()->send(1, "x"));
        }
    }

    // Status 1000 has to arrive as one onClose and no onError, 1011 as one onError and no onClose.
    // In both cases the channel must be dead and off the reactor before the test itself calls
    // close.
    void testPeerCloseStatusDecidesTheReport()
    {
        for (const bool secure : {false, true})
        {
            for (const int status : {1000, 1011})
            {
                const std::string name = (secure ? "wss " : "ws ") + std::to_string(status);
                PythonPeer peer({"--close", std::to_string(status)},
                                secure ? channeltest::TestCertificates::get().serverFile : "");
                Common::SmartPtr<CollectingHandler> handler(new CollectingHandler);
                Common::SmartPtr<net::IChannel> channel;
                try
                {
                    channel = open(secure, peer.uri(secure ? "wss" : "ws"), handler);
                }
                catch (const websocket::InternalException&)
                {
                    continue; // the close overtook the handshake's end: nothing was registered
                }
                // Waits for either report, so that a wrong one fails at once in the comparisons
                // below instead of running into the time limit.
                CPPUNIT_ASSERT(waitUntil([&] { return handler->closes + handler->errors > 0; }, 5000));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, status == 1000 ? 1 : 0, handler->closes.load());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, status == 1000 ? 0 : 1, handler->errors.load());
                CPPUNIT_ASSERT(!dynamic_cast<websocket::WebSocketChannel&>(*channel).isAlive());
                CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
                channel->close();
            }
        }
    }

    void testFailedSecureHandshakesLeaveNoDescriptor()
    {
        const channeltest::TestCertificates& certificates = channeltest::TestCertificates::get();
        struct Row
        {
            const char* name;
            std::string certificateFile; // the peer's; empty: a plain peer
            const char* host;
            const char* text;
        };
        // The certificate for another host is tried against a name and against a numeric address;
        // the third peer speaks no TLS at all. All three must fail in the same step, SSL_connect.
        const std::vector<Row> rows = {
            {"name mismatch", certificates.otherHostFile, "localhost", "SSL_connect"},
            {"address mismatch", certificates.otherHostFile, "127.0.0.1", "SSL_connect"},
            {"plain peer", "", "localhost", "SSL_connect"},
        };
        for (const Row& row : rows)
        {
            // Counted before the peer starts and compared after its block has ended, so the peer's
            // own descriptors do not enter the difference.
            const size_t descriptors = openDescriptors();
            std::string text;
            {
                PythonPeer peer({}, row.certificateFile);
                try
                {
                    // Should the open succeed by mistake, text stays empty and the search for the
                    // row's text fails the case.
                    open(true, peer.uri("wss", row.host), nullptr);
                }
                catch (const std::exception& e)
                {
                    text = e.what();
                }
            }
            CPPUNIT_ASSERT_MESSAGE(row.name + std::string(": ") + text, text.find(row.text) != std::string::npos);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(row.name, descriptors, openDescriptors());
            CPPUNIT_ASSERT_EQUAL(size_t(0), m_reactor->subscriberCount());
        }
    }

    // The peer's answer to the close frame could only come through the reactor thread itself.
    void testCloseInsideACallbackDoesNotWait()
    {
        // Closes its channel from within onRead, that is on the reactor thread, and measures how
        // long close takes. The value -1 stands for "not measured yet", so the test can wait for
        // any result from 0 up.
        struct ClosingHandler : CollectingHandler
        {
            net::IChannel* channel = nullptr;
            std::atomic<long> closeMilliseconds{-1};
            void onRead(net::IReadDataStream* stream) override
            {
                CollectingHandler::onRead(stream);
                const Clock::time_point start = Clock::now();
                channel->close();
                closeMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            }
        };
        PythonPeer peer;
        Common::SmartPtr<ClosingHandler> handler(new ClosingHandler);
        Common::SmartPtr<net::IChannel> channel = open(peer.uri(), handler);
        // Must be set before "ping" goes out: the echo triggers onRead, which uses this pointer
        // without a check. It is a bare pointer; the SmartPtr above keeps the channel alive.
        handler->channel = channel.get();
        CPPUNIT_ASSERT_EQUAL(4, channel->getWriteDataStream()->send(4, "ping"));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->closeMilliseconds >= 0; }, 10000));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(handler->closeMilliseconds.load()), handler->closeMilliseconds < 1000);
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
        CPPUNIT_ASSERT_EQUAL(0, handler->closes + handler->errors);
    }

    void testSilentPeerTimesTheHandshakeOut()
    {
        const size_t descriptors = openDescriptors();
        {
            // Declared before the peer, so it is destroyed after it: the peer's callback reads it
            // by reference.
            std::atomic<bool> done(false);
            RawPeer peer(1, [&](int connection) {
                readRequest(connection);
                waitUntil([&] { return done.load(); }, 30000);
            });
            const Clock::time_point start = Clock::now();
            const std::string text = openFailure(peer.uri(), nullptr);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // Set before the assertions, so that a failing one does not leave the peer's callback
            // waiting out its 30 seconds.
            done = true;
            CPPUNIT_ASSERT_EQUAL("timeout while waiting for connection handshake to complete with '" + peer.uri() + "'",
                                 text);
            // The 5 s bound ended it: not before its time, and (a ceiling that only says it did not
            // hang, which a loaded machine keeps) not never.
            CPPUNIT_ASSERT_MESSAGE(std::to_string(elapsed), elapsed >= 4900 && elapsed < 20000);
            CPPUNIT_ASSERT_EQUAL(size_t(0), m_reactor->subscriberCount());
        }
        CPPUNIT_ASSERT_EQUAL(descriptors, openDescriptors());
    }

    void testRefusedUpgradeNamesTheStatus()
    {
        RawPeer peer(1, [](int connection) {
            readRequest(connection);
            channeltest::sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        });
        // The text carries the reason phrase of the peer's answer, not the number 404, so changing
        // "Not Found" in the answer changes the expected text too.
        CPPUNIT_ASSERT_EQUAL(std::string("Invalid HTTP status. : Not Found"), openFailure(peer.uri(), nullptr));
    }

    // Codes websocketpp cannot hold in its status enumeration never reach it: the open fails as
    // for another malformed answer, on both client roads, the answer arriving whole or byte by byte.
    void testStatusCodesOutOfRangeFailTheOpen()
    {
        // Numbers below and above the usual range, one with four digits, and values that are no
        // plain number. The last line has an ordinary code but no reason phrase after it, and must
        // fail with the same text.
        const std::vector<std::string> statusLines = {"HTTP/1.1 604 Not F", "HTTP/1.1 099 x",  "HTTP/1.1 600 x",
                                                      "HTTP/1.1 512 x",     "HTTP/1.1 1000 x", "HTTP/1.1 abc x",
                                                      "HTTP/1.1 -01 x",     "HTTP/1.1 101"};
        const std::string expected = "Underlying Transport Error : invalid status code in the handshake answer";
        // Four combinations: the lowest bit picks the layered channel, the upper half the slow
        // answer. Road 1 is layered with the answer sent whole; road 3 is layered and byte by
        // byte.
        for (int road = 0; road < 4; ++road)
        {
            const bool layered = road % 2 == 1;
            const bool byteByByte = road >= 2;
            for (const std::string& statusLine : statusLines)
            {
                const std::string answer = statusLine + "\r\n\r\n";
                RawPeer peer(1, [&](int connection) {
                    readRequest(connection);
                    if (!byteByByte)
                        channeltest::sendAll(connection, answer);
                    for (size_t i = 0; byteByByte && i < answer.size(); ++i)
                    {
                        channeltest::sendAll(connection, answer.substr(i, 1));
                        // The pause makes it likely that the bytes arrive in separate reads, so
                        // the client has to judge a status line it has seen only in part.
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                });
                const std::string name = statusLine + (layered ? " (layered)" : "") + (byteByByte ? " (bytes)" : "");
                const Common::SmartPtr<CollectingHandler> handler(new CollectingHandler);
                std::string text;
                try
                {
                    if (layered)
                        m_transport->openChannel2(m_reactor.get(), peer.uri().c_str(), handler.get(),
                                                  "EnableProxy=false");
                    else
                        open(peer.uri(), nullptr);
                }
                catch (const websocket::InternalException& e)
                {
                    text = e.what();
                }
                // An open that succeeds leaves text empty, which differs from expected and so
                // fails here as well.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, expected, text);
                CPPUNIT_ASSERT_MESSAGE(name, waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
            }
        }
    }

    void testFramesAreMaskedWithFreshKeys()
    {
        std::mutex lock;
        std::vector<std::string> keys;
        std::vector<std::string> frames;
        RawPeer peer(4, [&](int connection) {
            const std::string key = headerValue(answerUpgrade(connection), "Sec-WebSocket-Key");
            std::string frame;
            // One whole frame of 11 bytes: 2 of header, 4 of mask, 5 of payload for "hello".
            channeltest::receiveExactly(connection, frame, 2 + 4 + 5);
            std::lock_guard<std::mutex> guard(lock);
            keys.push_back(key);
            frames.push_back(frame);
        });
        // Both client roads: the channel that owns its socket, and the layered one.
        for (int i = 0; i < 4; ++i)
        {
            Common::SmartPtr<CollectingHandler> handler(new CollectingHandler);
            Common::SmartPtr<net::IChannel> channel =
                i < 2 ? open(peer.uri(), handler)
                      : m_transport->openChannel2(m_reactor.get(), peer.uri().c_str(), handler.get(),
                                                  "EnableProxy=false");
            CPPUNIT_ASSERT_EQUAL(5, channel->getWriteDataStream()->send(5, "hello"));
            // Holds the channel open until the peer has stored this frame, so close cannot
            // overtake it and the connections are served one after another.
            CPPUNIT_ASSERT(waitUntil([&] {
                std::lock_guard<std::mutex> guard(lock);
                return frames.size() > size_t(i);
            }));
            channel->close();
        }
        std::lock_guard<std::mutex> guard(lock);
        // A set drops duplicates, so four entries mean that no two handshakes shared a key.
        CPPUNIT_ASSERT_EQUAL(size_t(4), std::set<std::string>(keys.begin(), keys.end()).size());
        CPPUNIT_ASSERT(!keys[0].empty());
        for (const std::string& frame : frames)
        {
            CPPUNIT_ASSERT_EQUAL(size_t(11), frame.size());
            // Adding 0 turns the unsigned char into an int, because the macro needs both values to
            // be of the same type.
            CPPUNIT_ASSERT_EQUAL(0x82, static_cast<unsigned char>(frame[0]) + 0); // final binary frame
            CPPUNIT_ASSERT_EQUAL(0x85, static_cast<unsigned char>(frame[1]) + 0); // masked, 5 bytes
            CPPUNIT_ASSERT(frame.substr(2, 4) != std::string(4, '\0'));
            std::string payload = frame.substr(6);
            // Undoes the masking: payload byte i is combined with mask byte i modulo 4, and the
            // mask starts at frame[2]. For "hello" the fifth byte, i = 4, uses frame[2] again.
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ frame[2 + i % 4]);
            CPPUNIT_ASSERT_EQUAL(std::string("hello"), payload);
        }
    }

    // A send may take as many payload bytes as the ring has free beyond 128, and the frame's own
    // header comes out of those 128. In the first row 106 and 765 bytes are queued, 129 of 1000
    // remain, and 1 of the 10 offered is taken. In the last row 262144 less 128 gives 262016.
    void testSendKeepsRoomForTheLibrarysOwnFrames()
    {
        websocket::MockWebSocketServer server;
        const std::string uri = server.startListening(0, "127.0.0.1");
        struct Row
        {
            int32_t ringSize;
            std::vector<int> sends; // payload sizes sent before the checked one
            int offered;
            int taken;
        };
        // A client frame is its payload plus 6 header bytes up to 125, 8 up to 65535.
        const std::vector<Row> rows = {
            {1000, {100, 757}, 10, 1}, // 129 free
            {1000, {100, 758}, 10, 0}, // 128 free
            {262144, {}, 1000000, 262016},
        };
        for (const Row& row : rows)
        {
            socketio::socket_options options;
            options.sendBufferSize = row.ringSize;
            Common::SmartPtr<HoldingChannel> channel(new HoldingChannel(connectTo(uri), options));
            // No reactor is involved: the handshake is done within this call, and nothing drains
            // the ring behind the test's back while the numbers are checked.
            channel->openLogicalConnection(uri.c_str());
            channel->hold = true;
            std::string bytes(1000000, 'b');
            // These must be taken whole; a partial one would spoil the free room the row is
            // computed for.
            for (const int size : row.sends)
                CPPUNIT_ASSERT_EQUAL(size, channel->send(size, bytes.data()));
            const int64_t before = channel->freeRoom();
            CPPUNIT_ASSERT_EQUAL(row.taken, channel->send(row.offered, bytes.data()));
            // A refused send must leave the ring as it was, without even a frame header in it.
            if (row.taken == 0)
                CPPUNIT_ASSERT_EQUAL(before, channel->freeRoom());
            // Flushing has to work again before close, or the queued frames and whatever close
            // adds would stay in the ring.
            channel->hold = false;
            channel->close();
        }
        server.stopListening();
    }

    // The sender fills socket and ring while the peer reads nothing, then the peer drains. What is
    // left in the ring can go out only once the reactor watches for writability; without a wake-up
    // that could take until the 3000 ms select ends, so a drain under 1500 ms shows that the
    // wake-up came.
    void testBytesLeftBySendFromAnotherThreadWakeTheReactor()
    {
        // A reactor whose select waits 3 s: only a wake-up makes it watch for writability sooner.
        selftest::BasicRunningReactor<socketio::SelectReactor> reactor;
        reactor.start(3000);
        std::atomic<bool> drain{false};
        std::atomic<size_t> expected{0};
        std::atomic<int64_t> drainMilliseconds{-1};
        RawPeer peer(1, [&](int connection) {
            answerUpgrade(connection);
            // Read nothing until the sender has filled the socket and its ring.
            waitUntil([&] { return drain.load(); }, 10000);
            const Clock::time_point start = Clock::now();
            size_t received = 0;
            char buffer[65536];
            // Ends when everything expected has come, after 5 seconds of silence, or on an end or
            // error of the connection. In the failing cases drainMilliseconds stays -1 and the
            // test's wait for it fails.
            while (received < expected && channeltest::waitReadable(connection, 5000))
            {
                const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                received += size_t(n);
            }
            // Exact equality, so headers counted wrongly by the sender show up here as well.
            if (received == expected)
                drainMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        });
        Common::SmartPtr<CollectingHandler> handler(new CollectingHandler);
        Common::SmartPtr<net::IChannel> channel =
            m_transport->openChannel(reactor.get(), peer.uri().c_str(), handler.get(), "EnableProxy=false");
        const std::string bytes(60000, 'w');
        size_t frames = 0;
        // The bound keeps the loop finite, at most 60 million payload bytes, should the peer's
        // side never fill up.
        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            const int sent = channel->getWriteDataStream()->send(int(bytes.size()), bytes.data());
            CPPUNIT_ASSERT(sent >= 0);
            if (sent == 0)
                break;
            // A masked client frame: 2 header bytes, 2 more up to 65535 payload bytes, 4 mask bytes.
            frames += size_t(sent) + (sent < 126 ? 6 : 8);
        }
        // Must be stored before drain is set. The peer reads it only after it sees drain; with the
        // initial 0 it would read nothing and report an instant success.
        expected = frames;
        drain = true;
        CPPUNIT_ASSERT(waitUntil([&] { return drainMilliseconds >= 0; }, 10000));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(drainMilliseconds), drainMilliseconds < 1500);
        channel->close();
        reactor.stop();
    }

    void testOpenFailuresLeaveNoDescriptor()
    {
        websocket::MockWebSocketServer server;
        const std::string uri = server.startListening(0, "127.0.0.1");
        // Keeps the colon, so it can be put directly after a host.
        const std::string port = uri.substr(uri.rfind(':'));
        // Taken with the server already listening, so its listening socket is part of the
        // baseline.
        const size_t descriptors = openDescriptors();
        struct Row
        {
            std::string uri;
            int32_t ringSize;
            std::string text;
        };
        // Both rows reach the same plain server, and it is the logical open that fails. The first
        // asks for "wss" over that connection with an ample ring; the second has a matching URI
        // but a ring of one byte, which cannot hold the upgrade request.
        const std::vector<Row> rows = {
            {"wss://127.0.0.1" + port + "/", 262144, "unable to connect:"},
            {uri, 1, "WebSocketChannel::onWebSocketWrite: Buffer overflow"},
        };
        for (const Row& row : rows)
        {
            socketio::socket_options options;
            options.sendBufferSize = row.ringSize;
            std::string text;
            {
                // Connects to the server's own uri, not to row.uri, which matters only for the
                // handshake. The inner block destroys the channel before the descriptors are
                // counted.
                Common::SmartPtr<websocket::WebSocketChannel> channel(
                    new websocket::WebSocketChannel(connectTo(uri), options));
                try
                {
                    channel->openLogicalConnection(row.uri.c_str());
                }
                catch (const websocket::InternalException& e)
                {
                    text = e.what();
                }
            }
            // Only the beginning is compared, since the rest of the message may vary; an open that
            // succeeds gives an empty text and fails.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(row.uri, row.text, text.substr(0, row.text.size()));
            // The server's end of the connection lives in this process too and closes on its own.
            CPPUNIT_ASSERT(waitUntil([&] { return openDescriptors() == descriptors; }, 5000));
        }
        server.stopListening();
    }

private:
    Common::SmartPtr<net::IChannel> open(const std::string& uri, net::IChannelHandler* handler)
    {
        return open(false, uri, handler);
    }

    Common::SmartPtr<net::IChannel> open(bool secure, const std::string& uri, net::IChannelHandler* handler)
    {
        if (!secure)
            return m_transport->openChannel(m_reactor.get(), uri.c_str(), handler, "EnableProxy=false");
        // The test root certificate is named as the authority, so a failed secure open comes from
        // the host or the peer and not from an unknown issuer.
        const std::string options = "EnableProxy=false;CAFile=" + channeltest::TestCertificates::get().rootFile;
        return m_secureTransport->openChannel(m_reactor.get(), uri.c_str(), handler, options.c_str());
    }

    // The text of the open's failure ("" when it succeeded).
    std::string openFailure(const std::string& uri, net::IChannelHandler* handler)
    {
        // Catches InternalException only; anything else passes through and fails the case. A
        // channel that did open is released at once, as nobody keeps the result.
        try
        {
            open(uri, handler);
        }
        catch (const websocket::InternalException& e)
        {
            return e.what();
        }
        return "";
    }

    // Declared first and so destroyed last, after the transports whose channels used it.
    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    Common::SmartPtr<websocket::WebSocketTransportProtocol> m_transport;
    Common::SmartPtr<websocket::WebSocketSecureTransportProtocol> m_secureTransport;
};

SELFTEST_SUITE(WebSocketPeerTest);
