#include "ChannelTestDoubles.h"
#include "HalfClosingClient.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "WebSocketTestPeers.h"

#include "Common/SmartPtr.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "socketio/socket_options.h"
#include "websocket/WSChannel.h"
#include "websocket/WebSocketSecureTransportProtocol.h"
#include "websocket/WebSocketTransportProtocol.h"

#include <cppunit/extensions/HelperMacros.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using channeltest::endsWithin;
using channeltest::failureOf;
using channeltest::kMebibyte;
using channeltest::pythonPeerBytes;
using channeltest::rawWebSocketClient;
using channeltest::RecordingHandler;
using channeltest::TestAcceptor;
using channeltest::tlsClientOptions;
using channeltest::tlsServerOptions;
using channeltest::waitUntil;
using Common::SmartPtr;

namespace {

using Clock = std::chrono::steady_clock;

// Collects what arrives and, once expect bytes are there, answers with reply pattern bytes given
// to one send (what that send leaves behind follows in onWrite).
class ReplyingHandler : public RecordingHandler
{
public:
    ReplyingHandler(size_t expect, size_t reply) : m_expect(expect), m_reply(reply) {}

    void onRead(net::IReadDataStream* stream) override
    {
        RecordingHandler::onRead(stream);
        if (m_replied || receivedSize() < m_expect)
            return;
        m_replied = true;
        net::IWriteDataStream* out = dynamic_cast<net::IWriteDataStream*>(stream);
        const std::string reply = pythonPeerBytes(m_reply);
        const int sent = out->send(static_cast<int>(reply.size()), reply.data());
        firstSend = sent;
        if (sent >= 0 && static_cast<size_t>(sent) < reply.size())
            write(out, reply.substr(static_cast<size_t>(sent)));
    }

    std::atomic<int> firstSend{0};

private:
    const size_t m_expect;
    const size_t m_reply;
    bool m_replied = false; // reactor thread only
};

// Closes its own channel inside its first onRead and records how long that took.
class ClosingHandler : public RecordingHandler
{
public:
    void setChannel(net::IChannel* channel)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_channel = channel;
    }
    void onRead(net::IReadDataStream* stream) override
    {
        RecordingHandler::onRead(stream);
        SmartPtr<net::IChannel> channel;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            channel = m_channel;
            m_channel = nullptr; // the channel holds this handler until its close
        }
        if (!channel)
            return;
        const Clock::time_point start = Clock::now();
        channel->close();
        const int milliseconds =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        sendAfterClose = channel->getWriteDataStream()->send(1, "x");
        // Last: the test waits for this one and then reads both.
        closeMilliseconds = milliseconds;
    }

    std::atomic<int> closeMilliseconds{-1};
    std::atomic<int> sendAfterClose{0};

private:
    std::mutex m_mutex;
    SmartPtr<net::IChannel> m_channel;
};

// Takes nothing from the stream until told to; counts the calls.
class IdleHandler : public net::IChannelHandler
{
public:
    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream* stream) override
    {
        ++reads;
        if (!take)
            return;
        char buffer[64];
        const int n = stream->recv(sizeof(buffer), buffer);
        std::lock_guard<std::mutex> guard(m_mutex);
        if (n > 0)
            m_taken.append(buffer, size_t(n));
    }
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override {}
    std::string taken()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_taken;
    }

    std::atomic<int> reads{0};
    std::atomic<bool> take{false};

private:
    std::mutex m_mutex;
    std::string m_taken;
};

// Collects what it reads and keeps its channel half-closed when the stream below ends. At the start
// of each read it notes whether its channel shows the peer's end (whenSeen), and it may hold off
// reading from its first read on.
class EndWatchingHandler : public RecordingHandler
{
public:
    EndWatchingHandler(std::function<bool()> whenSeen, bool holdsOff)
        : RecordingHandler(Mode::Collect), m_whenSeen(std::move(whenSeen)), m_holdsOff(holdsOff)
    {
        onInputEndedHook = [](RecordingHandler&) { return true; };
        onReadHook = [this](RecordingHandler&) {
            endSeenAtRead = m_whenSeen();
            if (m_holdsOff)
                reading = false;
        };
    }
    bool wantsToRead() override { return reading; }

    std::atomic<bool> reading{true};
    std::atomic<bool> endSeenAtRead{false};

private:
    const std::function<bool()> m_whenSeen;
    const bool m_holdsOff;
};

// Takes one byte a read. After its first read it answers once that it does not want to read, and
// from then on that it does: a handler that another thread let read again just after its channel
// found it unwilling, and whose notice of the change came before the channel marked what waits.
class ResumedAtOnceHandler : public RecordingHandler
{
public:
    bool wantsToRead() override { return !m_unwillingOnce.exchange(false); }
    void onRead(net::IReadDataStream* stream) override
    {
        char byte;
        if (stream->recv(1, &byte) == 1)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_taken.empty())
                m_unwillingOnce = true;
            m_taken += byte;
        }
    }
    std::string taken()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_taken;
    }

private:
    std::atomic<bool> m_unwillingOnce{false};
    std::mutex m_mutex;
    std::string m_taken;
};

} // namespace

// The WebSocket channel server and the layered channel, against independent peers and each other.
class WebSocketServerTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(WebSocketServerTest);
    CPPUNIT_TEST(testIndependentClientAgainstOurServers);
    CPPUNIT_TEST(testLayeredClientsAgainstAnIndependentServer);
    CPPUNIT_TEST(testFactoryClientsAgainstOurServers);
    CPPUNIT_TEST(testPlainRequestIsAnswered426);
    CPPUNIT_TEST(testCloseInsideOnReadDoesNotStallTheReactor);
    CPPUNIT_TEST(testPeerEndDecidesTheServerHandlersReport);
    CPPUNIT_TEST(testClientThatAsksAndEndsItsSendingShowsItsEnd);
    CPPUNIT_TEST(testAcceptorRefusalsKeepTheServerListening);
    CPPUNIT_TEST(testServerURIs);
    CPPUNIT_TEST(testAcceptedChannelKeepsTheRequestedPath);
    CPPUNIT_TEST(testServerCloseReachesTheClientAsNormalClose);
    CPPUNIT_TEST(testFailedOpensCloseTheChannelBelow);
    CPPUNIT_TEST(testHandlerThatTakesNothingIsNotCalledAgainAtOnce);
    CPPUNIT_TEST(testHandlerThatWantsToReadAgainAtOnceGetsTheRest);
    CPPUNIT_TEST(testBufferSizesOfZero);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        m_factory = net::IChannelFactory::create(net::SocketOptions());
        m_transport = new websocket::WebSocketTransportProtocol(socketio::socket_options());
        m_secureTransport = new websocket::WebSocketSecureTransportProtocol(socketio::socket_options());
    }

    void tearDown() override { m_reactor.stop(); }

    void testIndependentClientAgainstOurServers()
    {
        const struct
        {
            const char* name;
            bool secure;
            size_t send;
            size_t reply;
            const char* sizes; // of the reply's messages; null: not looked at
        } cases[] = {
            {"ws, 1 MiB each way after a text message", false, kMebibyte, kMebibyte, nullptr},
            {"wss, 1 MiB each way after a text message", true, kMebibyte, kMebibyte, nullptr},
            {"ws, one send of 150000 bytes", false, 1, 150000, "65536,65536,18928"},
        };
        for (const auto& c : cases)
        {
            SmartPtr<TestAcceptor> acceptor(new channeltest::EstablishingAcceptor);
            acceptor->makeHandler = [&c] { return new ReplyingHandler(c.send, c.reply); };
            SmartPtr<net::IChannelServer> server = startServer(c.secure, acceptor.get());
            const uint16_t port = net::URI::FromString(server->getLocalURI()).getPort();
            const channeltest::PythonClientReport report = channeltest::runPythonClient(
                std::string(c.secure ? "wss" : "ws") + "://localhost:" + std::to_string(port) + "/", c.send, c.reply,
                true, c.secure ? channeltest::TestCertificates::get().rootFile : "");
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name + (" " + report.output), 0, report.exitCode);
            CPPUNIT_ASSERT_MESSAGE(c.name, report.output.find("INTACT yes\n") != std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(c.name, report.output.find("CLOSED 1000\n") != std::string::npos);
            if (c.sizes)
                CPPUNIT_ASSERT_MESSAGE(c.name + (" " + report.output),
                                       report.output.find("SIZES " + std::string(c.sizes) + "\n") != std::string::npos);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, size_t(1), acceptor->acceptedCount());
            SmartPtr<ReplyingHandler> handler(dynamic_cast<ReplyingHandler*>(acceptor->handler(0).get()));
            CPPUNIT_ASSERT_MESSAGE(c.name, handler->received() == pythonPeerBytes(c.send));
            if (c.sizes)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, int(c.reply), handler->firstSend.load());
            CPPUNIT_ASSERT_MESSAGE(c.name, waitUntil([&] { return handler->closes == 1; }, 5000));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 0, handler->errors.load());
            // The accepted channel names itself after the connection below it.
            const SmartPtr<net::IChannel> channel = acceptor->channel(0);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.secure ? "wss" : "ws"),
                                         net::URI::FromString(channel->getLocalURI()).getScheme());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.secure ? "ssl" : "tcp"),
                                         net::URI::FromString(channel->getRemoteURI()).getScheme());
            server->close();
            server->close();
        }
    }

    void testLayeredClientsAgainstAnIndependentServer()
    {
        for (bool secure : {false, true})
        {
            const char* name = secure ? "wss over ssl" : "ws over tcp";
            channeltest::PythonPeer peer({}, secure ? channeltest::TestCertificates::get().serverFile : "");
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            websocket::WebSocketTransportProtocol& transport = secure ? *m_secureTransport : *m_transport;
            SmartPtr<net::IChannel> channel =
                transport.openChannel2(m_reactor.get(), peer.uri(secure ? "wss" : "ws", "localhost").c_str(),
                                       handler.get(), secure ? tlsClientOptions().c_str() : "EnableProxy=false");
            CPPUNIT_ASSERT_MESSAGE(name, dynamic_cast<websocket::WSChannel*>(channel.get()) != nullptr);
            // Sent from this thread: the frames wait for the reactor thread, which alone writes.
            const std::string bytes = pythonPeerBytes(kMebibyte);
            handler->write(channel->getWriteDataStream(), bytes);
            CPPUNIT_ASSERT_MESSAGE(name, waitUntil([&] { return handler->receivedSize() >= bytes.size(); }, 10000));
            CPPUNIT_ASSERT_MESSAGE(name, handler->received() == bytes);
            channel->close();
            CPPUNIT_ASSERT_EQUAL(-1, channel->getWriteDataStream()->send(1, "x"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, 0, handler->closes + handler->errors);
        }
    }

    void testFactoryClientsAgainstOurServers()
    {
        for (bool secure : {false, true})
        {
            const char* name = secure ? "wss" : "ws";
            // Echoes, to a peer that may send more than a handshake object.
            SmartPtr<TestAcceptor> acceptor(new channeltest::EstablishingAcceptor);
            SmartPtr<net::IChannelServer> server = startServer(secure, acceptor.get());
            const uint16_t port = net::URI::FromString(server->getLocalURI()).getPort();
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            SmartPtr<net::IChannel> channel = m_factory->openChannel(
                m_reactor.get(), (std::string(name) + "://localhost:" + std::to_string(port) + "/").c_str(),
                handler.get(), secure ? tlsClientOptions().c_str() : "EnableProxy=false");
            const std::string bytes = pythonPeerBytes(kMebibyte);
            handler->write(channel->getWriteDataStream(), bytes);
            CPPUNIT_ASSERT_MESSAGE(name, waitUntil([&] { return handler->receivedSize() >= bytes.size(); }, 10000));
            CPPUNIT_ASSERT_MESSAGE(name, handler->received() == bytes);
            channel->close();
            // The client's close frame (1000) reaches the server's handler as onClose.
            CPPUNIT_ASSERT_MESSAGE(name, waitUntil([&] { return acceptor->handler(0)->closes == 1; }, 5000));
            server->close();
        }
    }

    void testPlainRequestIsAnswered426()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const int socket = channeltest::connectLoopback(net::URI::FromString(server->getLocalURI()).getPort());
        channeltest::sendAll(socket, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string answer = channeltest::readRequest(socket);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(answer, std::string("HTTP/1.1 426"), answer.substr(0, 12));
        CPPUNIT_ASSERT(endsWithin(socket, 5000));
        ::close(socket);
        // The refused channel let its handler go with onError and left the reactor with the connection.
        CPPUNIT_ASSERT_EQUAL(size_t(1), acceptor->acceptedCount());
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->errors == 1; }, 5000));
        CPPUNIT_ASSERT_EQUAL(0, acceptor->handler(0)->closes.load());
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 1; }, 5000));
        server->close();
    }

    void testCloseInsideOnReadDoesNotStallTheReactor()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor); // echoes
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const std::string uri =
            "ws://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort());
        SmartPtr<ClosingHandler> closing(new ClosingHandler);
        SmartPtr<net::IChannel> closed =
            m_transport->openChannel2(m_reactor.get(), uri.c_str(), closing.get(), nullptr);
        SmartPtr<RecordingHandler> other(new RecordingHandler);
        SmartPtr<net::IChannel> going = m_transport->openChannel2(m_reactor.get(), uri.c_str(), other.get(), nullptr);
        closing->setChannel(closed.get());
        closing->write(closed->getWriteDataStream(), "x");
        CPPUNIT_ASSERT(waitUntil([&] { return closing->closeMilliseconds >= 0; }, 5000));
        CPPUNIT_ASSERT_MESSAGE(std::to_string(closing->closeMilliseconds), closing->closeMilliseconds < 100);
        CPPUNIT_ASSERT_EQUAL(-1, closing->sendAfterClose.load());
        // The reactor goes on with the other channel, and the close frame reached the server.
        other->write(going->getWriteDataStream(), "still moving");
        CPPUNIT_ASSERT(waitUntil([&] { return other->received() == "still moving"; }, 1000));
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->handler(0)->closes == 1; }, 5000));
        CPPUNIT_ASSERT_EQUAL(0, closing->closes + closing->errors);
        going->close();
        server->close();
    }

    void testPeerEndDecidesTheServerHandlersReport()
    {
        const struct
        {
            const char* name;
            std::string ending; // sent before the socket is closed
            int closes;
            int errors;
        } cases[] = {
            // A masked close frame with status 1000 (mask 1 2 3 4).
            {"close frame 1000", std::string("\x88\x82\x01\x02\x03\x04\x02\xea", 8), 1, 0},
            // The connection just ends: 1006.
            {"dropped connection", "", 0, 1},
        };
        for (const auto& c : cases)
        {
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
            SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
            const int socket = rawWebSocketClient(net::URI::FromString(server->getLocalURI()).getPort());
            CPPUNIT_ASSERT_MESSAGE(c.name, socket != -1);
            if (!c.ending.empty())
            {
                channeltest::sendAll(socket, c.ending);
                CPPUNIT_ASSERT_MESSAGE(c.name, endsWithin(socket, 5000)); // after the server's answer
            }
            ::close(socket);
            CPPUNIT_ASSERT_MESSAGE(
                c.name,
                waitUntil([&] { return acceptor->handler(0)->closes + acceptor->handler(0)->errors > 0; }, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a second report would come now
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.closes, acceptor->handler(0)->closes.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.errors, acceptor->handler(0)->errors.load());
            CPPUNIT_ASSERT_MESSAGE(c.name, waitUntil([&] { return m_reactor->subscriberCount() == 1; }, 5000));
            server->close();
        }
    }

    // A client that sends its request and ends its sending, over ws and wss, has its end seen by the
    // time its request is read wherever the end has arrived. A close frame in the same write as the
    // request shows when the payload reaches the handler; one not read yet (the handler holds off
    // reading) shows too, from the first byte of the frame that follows; either ends both
    // directions once read. The end of the stream below without a close frame (FIN; over wss a
    // close notification) is an end of sending alone: the handler that keeps the channel
    // half-closed still reaches the client, and its close ends the connection once the close
    // frame is written, as no answer can come. Nothing of it is a fault to warn about.
    void testClientThatAsksAndEndsItsSendingShowsItsEnd()
    {
        using channeltest::HalfClosingClient;
        using channeltest::maskedFrame;
        enum class End
        {
            CloseFrameWithRequest,
            CloseFrameUnread,
            StreamEnd
        };
        const std::string request = maskedFrame(0x82, "request");
        const std::string closeFrame = maskedFrame(0x88, std::string("\x03\xe8", 2));
        const std::string upgrade = "GET /model HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        for (const bool secure : {false, true})
        {
            for (const End end : {End::CloseFrameWithRequest, End::CloseFrameUnread, End::StreamEnd})
            {
                const std::string label = std::string(secure ? "wss, " : "ws, ") +
                                          (end == End::CloseFrameWithRequest ? "close frame with the request"
                                           : end == End::CloseFrameUnread    ? "close frame not read yet"
                                                                             : "end of the stream below");
                const selftest::LogCapture debug("trellon.websocket.WSChannel", log4cxx::Level::getDebug());
                SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
                TestAcceptor* const accepted = acceptor.get();
                acceptor->makeHandler = [accepted, end] {
                    return new EndWatchingHandler([accepted] { return accepted->channel(0)->peerEndedSending(); },
                                                  end == End::CloseFrameUnread);
                };
                SmartPtr<net::IChannelServer> server = startServer(secure, acceptor.get());
                const selftest::LogCapture warnings("", log4cxx::Level::getWarn());
                HalfClosingClient client(net::URI::FromString(server->getLocalURI()).getPort());
                if (secure)
                    client.handshake(TLS1_3_VERSION);
                client.write(upgrade);
                std::string head;
                while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096)
                {
                    const std::string byte = client.read(1);
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + head, !byte.empty());
                    head += byte;
                }
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string("HTTP/1.1 101 "), head.substr(0, 13));
                const SmartPtr<net::IChannel> channel = acceptor->channel(0);
                const auto handler =
                    SmartPtr<EndWatchingHandler>(dynamic_cast<EndWatchingHandler*>(acceptor->handler(0).get()));
                if (end == End::CloseFrameWithRequest)
                    client.write(request + closeFrame);
                else
                    client.write(request);
                CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return handler->received() == "request"; }));
                if (end == End::CloseFrameWithRequest)
                {
                    CPPUNIT_ASSERT_MESSAGE(label, handler->endSeenAtRead.load());
                }
                else if (end == End::CloseFrameUnread)
                {
                    CPPUNIT_ASSERT_MESSAGE(label, !handler->endSeenAtRead.load());
                    client.write(closeFrame);
                    CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return channel->peerEndedSending(); }));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, handler->closes + handler->errors);
                    handler->reading = true;
                    channel->notifyInterestChanged();
                }
                else
                {
                    client.endSending(secure ? HalfClosingClient::Ending::CloseNotify : HalfClosingClient::Ending::Fin);
                    CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return handler->inputEnds == 1; }));
                    CPPUNIT_ASSERT_MESSAGE(label, channel->peerEndedSending());
                    handler->write(channel->getWriteDataStream(), "answer");
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label,
                                                 std::string("\x82\x06"
                                                             "answer"),
                                                 client.read(8));
                    channel->close();
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label,
                                                 std::string("\x88\x07\x03\xe8"
                                                             "close"),
                                                 client.read(9));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(), client.readToEnd());
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(
                        label, size_t(1), debug.count(log4cxx::Level::getDebug(), "no answer to the close frame"));
                    // Its end without the client's close frame is this side's doing, and no fault.
                    CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] {
                                               return debug.count(log4cxx::Level::getDebug(),
                                                                  "(1006) Abnormal close") == 1;
                                           }));
                }
                if (end != End::StreamEnd)
                {
                    // The close frame is answered, and the channel ends as the peer closed it.
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, closeFrame.substr(0, 1) + std::string("\x02\x03\xe8", 3),
                                                 client.read(4));
                    CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return handler->closes == 1; }));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, -1, channel->getWriteDataStream()->send(1, "x"));
                }
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, handler->errors.load());
                CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return m_reactor->subscriberCount() == 1; }));
                // Of this connection: a throttle may still write what earlier connections held back.
                const std::string port = ":" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort());
                for (const selftest::CapturedLine& line : warnings.lines())
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + line.logger + ": " + line.message,
                                           line.level < log4cxx::Level::WARN_INT ||
                                               line.message.find(port) == std::string::npos);
                server->close();
            }
        }
    }

    void testAcceptorRefusalsKeepTheServerListening()
    {
        selftest::LogCapture capture("trellon.websocket.WebSocketChannelServer", log4cxx::Level::getInfo());
        std::atomic<int> calls{0};
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        acceptor->makeHandler = [&calls]() -> RecordingHandler* {
            switch (calls++)
            {
            case 0:
                throw std::runtime_error("acceptor out of order");
            case 1:
                return nullptr;
            default:
                return new RecordingHandler(RecordingHandler::Mode::Echo);
            }
        };
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const std::string uri =
            "ws://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort());
        for (int refused = 0; refused < 2; ++refused)
        {
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            // The server ends the connection below at once, and the client hears it at once.
            CPPUNIT_ASSERT_EQUAL(std::string("End of File"), failureOf([&] {
                                     m_transport->openChannel2(m_reactor.get(), uri.c_str(), handler.get(), nullptr);
                                 }));
        }
        // The first line of the burst, which has no count.
        const std::vector<selftest::CapturedLine> lines = capture.lines();
        CPPUNIT_ASSERT_EQUAL(1L, std::count_if(lines.begin(), lines.end(), [](const selftest::CapturedLine& line) {
                                 return line.message == "accept failed due to exception: 'acceptor out of order'";
                             }));
        // Within a second of the line above the refusal is only counted; on a slow machine it has a line.
        CPPUNIT_ASSERT(capture.count(log4cxx::Level::getInfo(), "not accepting connection 'tcp://") <= 1);
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<net::IChannel> channel =
            m_transport->openChannel2(m_reactor.get(), uri.c_str(), handler.get(), nullptr);
        handler->write(channel->getWriteDataStream(), "accepted at last");
        CPPUNIT_ASSERT(waitUntil([&] { return handler->received() == "accepted at last"; }, 5000));
        channel->close();
        server->close();
        // Nothing of the refused connections stays with the reactor.
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }, 5000));
    }

    void testServerURIs()
    {
        const struct
        {
            const char* uri;
            bool secure;
            uint16_t defaultPort;
            const char* listened;
        } cases[] = {
            {"ws://localhost", false, websocket::g_DefaultWebSocketPort, "http://localhost:80"},
            {"wss://localhost", true, websocket::g_DefaultWebSocketSecurePort, "https://localhost:443"},
            {"ws://localhost:5678", false, websocket::g_DefaultWebSocketPort, "http://localhost:5678"},
            {"wss://127.0.0.1:8443/x", true, websocket::g_DefaultWebSocketSecurePort, "https://127.0.0.1:8443/x"},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                c.uri, std::string(c.listened),
                websocket::WebSocketTransportProtocol::serverURI(c.uri, c.secure, c.defaultPort).ToString());
        // Only a URI without any port gets the default; a written 0 lets the system choose.
        const struct
        {
            const char* uri;
            uint16_t port;
        } ports[] = {{"ws://h/", 80}, {"wss://h/", 443}, {"ws://h:0/", 0}, {"wss://h:0", 0}, {"ws://h:1234/", 1234}};
        for (const auto& c : ports)
        {
            const bool secure = std::string(c.uri).compare(0, 4, "wss:") == 0;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                c.uri, c.port,
                websocket::WebSocketTransportProtocol::serverURI(
                    c.uri, secure, secure ? websocket::g_DefaultWebSocketSecurePort : websocket::g_DefaultWebSocketPort)
                    .getPort());
        }
        // The server names the URI it was started for, as the transport rewrote it, with the port
        // the system chose for ":0".
        selftest::LogCapture capture("trellon.websocket.WebSocketTransportProtocol", log4cxx::Level::getWarn());
        for (bool secure : {false, true})
        {
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
            SmartPtr<net::IChannelServer> server = startServer(secure, acceptor.get());
            const net::URI local = net::URI::FromString(server->getLocalURI());
            CPPUNIT_ASSERT_EQUAL(std::string(secure ? "https" : "http"), local.getScheme());
            CPPUNIT_ASSERT_EQUAL(std::string(secure ? "localhost" : "127.0.0.1"), local.getHost());
            CPPUNIT_ASSERT(local.getPort() != 0);
            CPPUNIT_ASSERT(local.getPort() != (secure ? 443 : 80));
            server->close();
        }
        // The "wss" transport logs under a name of its own.
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getWarn(), "EXMPERIMENTAL SUPPORT for WebSocket SERVER"));
    }

    // The path of a WebSocket client's URI travels in its upgrade request; the accepted channel
    // keeps it as the path of its local URI, for both client roads, and its description shows the
    // query's names alone.
    void testAcceptedChannelKeepsTheRequestedPath()
    {
        const struct
        {
            bool secure;
            bool layered; // openChannel2 over "tcp"/"ssl", else the factory's socket-owning channel
            const char* suffix;
            const char* path;
            const char* query;
            const char* shown; // path and query in the description
        } cases[] = {
            {false, false, "/model", "/model", "", "/model"},
            {false, true, "/model", "/model", "", "/model"},
            {false, false, "/a/b?x=1", "/a/b", "x=1", "/a/b?x=***"},
            {false, false, "", "", "", ""},
            {false, true, "/", "", "", ""},
            {true, false, "/model", "/model", "", "/model"},
            {true, true, "/model", "/model", "", "/model"},
        };
        for (const auto& c : cases)
        {
            const std::string name = std::string(c.secure ? "wss" : "ws") + (c.layered ? " layered " : " ") + c.suffix;
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor); // echoes
            SmartPtr<net::IChannelServer> server = startServer(c.secure, acceptor.get());
            const std::string uri = std::string(c.secure ? "wss" : "ws") + "://localhost:" +
                                    std::to_string(net::URI::FromString(server->getLocalURI()).getPort()) + c.suffix;
            const std::string options = c.secure ? tlsClientOptions() : "EnableProxy=false";
            SmartPtr<RecordingHandler> handler(new RecordingHandler);
            websocket::WebSocketTransportProtocol& transport = c.secure ? *m_secureTransport : *m_transport;
            SmartPtr<net::IChannel> channel =
                c.layered ? transport.openChannel2(m_reactor.get(), uri.c_str(), handler.get(), options.c_str())
                          : m_factory->openChannel(m_reactor.get(), uri.c_str(), handler.get(), options.c_str());
            // An echo proves the opening handshake complete on the server's side.
            handler->write(channel->getWriteDataStream(), "ping");
            CPPUNIT_ASSERT_MESSAGE(name, waitUntil([&] { return handler->received() == "ping"; }, 5000));
            const net::URI local = net::URI::FromString(acceptor->channel(0)->getLocalURI());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, std::string(c.secure ? "wss" : "ws"), local.getScheme());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, std::string(c.path), local.getPath());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, std::string(c.query), local.getQuery());
            const std::string endPoint = local.getScheme() + "://" + local.getAuthority() + c.shown + " <-> ";
            CPPUNIT_ASSERT_MESSAGE(name, std::string(acceptor->channel(0)->ToString()).find(endPoint) == 0);
            channel->close();
            server->close();
        }
    }

    void testServerCloseReachesTheClientAsNormalClose()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor);
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<net::IChannel> channel = m_factory->openChannel(
            m_reactor.get(),
            ("ws://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort())).c_str(),
            handler.get(), "EnableProxy=false");
        CPPUNIT_ASSERT(waitUntil([&] { return acceptor->acceptedCount() == 1; }, 5000));
        const Clock::time_point start = Clock::now();
        acceptor->closeAll(); // from this thread: waits for the client's answer
        CPPUNIT_ASSERT(Clock::now() - start < std::chrono::seconds(2));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->closes == 1; }, 5000));
        CPPUNIT_ASSERT_EQUAL(0, handler->errors.load());
        CPPUNIT_ASSERT_EQUAL(0, acceptor->handler(0)->closes + acceptor->handler(0)->errors);
        channel->close();
        server->close();
    }

    void testFailedOpensCloseTheChannelBelow()
    {
        std::atomic<bool> answer{false};
        channeltest::RawPeer silent(1, [&](int connection) {
            channeltest::readRequest(connection);
            waitUntil([&] { return answer.load(); }, 10000);
        });
        channeltest::RawPeer closing(1, [](int connection) { channeltest::readRequest(connection); });
        const std::string silentURI = silent.uri();
        const struct
        {
            std::string uri;
            std::string layeredURI;
            int timeoutMs;
            std::string failure;
        } cases[] = {
            {silentURI, silentURI, 200,
             "timeout while waiting for connection handshake to complete with '" + silentURI + "'"},
            {closing.uri(), closing.uri(), 5000, "End of File"},
            {closing.uri(), "tcp://127.0.0.1:1/", 5000, "unable to connect:invalid uri"},
            {closing.uri(), "wss://127.0.0.1:1/", 5000, "unable to connect:endpoint not secure"},
        };
        const size_t descriptors = channeltest::openDescriptors();
        SmartPtr<net::ITransportProtocol> tcp = m_factory->getTransportProtocol("tcp");
        for (const auto& c : cases)
        {
            const SmartPtr<websocket::WSChannel> layered =
                websocket::WSChannel::create(socketio::socket_options(), false, false);
            const SmartPtr<net::IChannel> below =
                tcp->openChannel(m_reactor.get(), c.uri.c_str(), layered.get(), nullptr);
            const Clock::time_point start = Clock::now();
            CPPUNIT_ASSERT_EQUAL(c.failure,
                                 failureOf([&] { layered->open(below.get(), c.layeredURI.c_str(), c.timeoutMs); }));
            CPPUNIT_ASSERT_MESSAGE(c.failure, Clock::now() - start < std::chrono::milliseconds(c.timeoutMs + 1000));
            // The channel below is closed and gone from the reactor; the layered one lets go of it.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.failure, size_t(0), m_reactor->subscriberCount());
            layered->close();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.failure, false, layered->isAlive());
        }
        answer = true;
        CPPUNIT_ASSERT(waitUntil([&] { return channeltest::openDescriptors() == descriptors; }, 5000));
    }

    void testHandlerThatTakesNothingIsNotCalledAgainAtOnce()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor); // echoes
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        SmartPtr<IdleHandler> idle(new IdleHandler);
        SmartPtr<net::IChannel> channel = m_transport->openChannel2(
            m_reactor.get(),
            ("ws://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort())).c_str(),
            idle.get(), nullptr);
        CPPUNIT_ASSERT_EQUAL(4, channel->getWriteDataStream()->send(4, "echo"));
        CPPUNIT_ASSERT(waitUntil([&] { return idle->reads > 0; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CPPUNIT_ASSERT_EQUAL(1, idle->reads.load());
        // What it left is offered again with the next message.
        idle->take = true;
        CPPUNIT_ASSERT_EQUAL(4, channel->getWriteDataStream()->send(4, "more"));
        CPPUNIT_ASSERT(waitUntil([&] { return idle->taken() == "echomore"; }, 5000));
        channel->close();
        server->close();
    }

    // The payloads left when a handler stopped wanting them reach it once it wants them again, also
    // when it does so before its channel has marked them as waiting: on a server's channel and on a
    // client's, with no more bytes from the peer to wake them.
    void testHandlerThatWantsToReadAgainAtOnceGetsTheRest()
    {
        for (const bool serverSide : {true, false})
        {
            const std::string label = serverSide ? "server" : "client";
            SmartPtr<TestAcceptor> acceptor(new TestAcceptor); // echoes, unless told otherwise
            if (serverSide)
                acceptor->makeHandler = [] { return new ResumedAtOnceHandler; };
            SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
            SmartPtr<RecordingHandler> handler(serverSide ? new RecordingHandler : new ResumedAtOnceHandler);
            SmartPtr<net::IChannel> channel = m_transport->openChannel2(
                m_reactor.get(),
                ("ws://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort())).c_str(),
                handler.get(), nullptr);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 3, channel->getWriteDataStream()->send(3, "abc"));
            CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return acceptor->acceptedCount() == 1; }, 5000));
            auto* const resumed =
                dynamic_cast<ResumedAtOnceHandler*>(serverSide ? acceptor->handler(0).get() : handler.get());
            CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return resumed->taken() == "abc"; }, 5000));
            channel->close();
            server->close();
        }
    }

    void testBufferSizesOfZero()
    {
        SmartPtr<TestAcceptor> acceptor(new TestAcceptor); // echoes
        SmartPtr<net::IChannelServer> server = startServer(false, acceptor.get());
        const std::string uri =
            "ws://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort());
        // Sizes of 0 leave the socket's buffers to the system; the channel's own keep a fixed size,
        // so it still reads and sends.
        socketio::socket_options systemSized;
        systemSized.receiveBufferSize = 0;
        systemSized.sendBufferSize = 0;
        SmartPtr<websocket::WebSocketTransportProtocol> reading(new websocket::WebSocketTransportProtocol(systemSized));
        SmartPtr<RecordingHandler> handler(new RecordingHandler);
        SmartPtr<net::IChannel> channel = reading->openChannel2(m_reactor.get(), uri.c_str(), handler.get(), nullptr);
        const std::string bytes = pythonPeerBytes(20000);
        handler->write(channel->getWriteDataStream(), bytes);
        CPPUNIT_ASSERT(waitUntil([&] { return handler->receivedSize() >= bytes.size(); }, 10000));
        CPPUNIT_ASSERT(handler->received() == bytes);
        channel->close();
        server->close();
    }

private:
    // A server through the factory on a port the system chooses.
    SmartPtr<net::IChannelServer> startServer(bool secure, net::IChannelAcceptor* acceptor)
    {
        const std::string uri = secure ? "wss://localhost:0" : "ws://127.0.0.1:0";
        return m_factory->startChannelServer(m_reactor.get(), uri.c_str(), acceptor,
                                             secure ? tlsServerOptions().c_str() : nullptr);
    }

    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    SmartPtr<net::IChannelFactory> m_factory;
    SmartPtr<websocket::WebSocketTransportProtocol> m_transport;
    SmartPtr<websocket::WebSocketTransportProtocol> m_secureTransport;
};

SELFTEST_SUITE(WebSocketServerTest);
