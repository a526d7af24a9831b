#include "HalfClosingClient.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include "Common/Lock.h"
#include "Common/PlatformThread.h"
#include "Common/Time.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/PipedProgram.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketHandle.h"
#include "ssl/SSLChannel.h"
#include "ssl/SocketBIO.h"
#include "tools/ParsedOptions.h"
#include "tools/SSLContext.h"

#include <cppunit/extensions/HelperMacros.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

using channeltest::contextFrom;
using channeltest::HalfClosingClient;
using channeltest::openDescriptors;
using channeltest::patternBytes;
using channeltest::TestCertificates;
using channeltest::waitUntil;
using Common::SmartPtr;
using selftest::PipedProgram;

namespace {

// The serving end of one test connection. Reads in chunks of readSize bytes (one recv per onRead
// when singleRecv), writes what it is given from any thread and the rest in onWrite, and counts
// the writes that took less than offered.
class TLSHandler : public net::IChannelHandler
{
public:
    explicit TLSHandler(bool echo = false, int readSize = 65536, bool singleRecv = false)
        : reading(true),
          shortWrites(0),
          closes(0),
          errors(0),
          m_echo(echo),
          m_readSize(readSize),
          m_singleRecv(singleRecv),
          m_offset(0),
          m_pending(0)
    {
    }

    // Any thread.
    void write(net::IWriteDataStream* stream, const std::string& bytes)
    {
        Common::AutoLock guard(m_lock);
        m_outgoing.append(bytes);
        flushLocked(stream);
    }

    std::string received() const
    {
        Common::AutoLock guard(m_lock);
        return m_received;
    }

    size_t receivedSize() const
    {
        Common::AutoLock guard(m_lock);
        return m_received.size();
    }

    bool hasDataToWrite() override { return m_pending > 0; }
    bool wantsToRead() override { return reading; }

    void onRead(net::IReadDataStream* stream) override
    {
        if (onReadHook)
            onReadHook();
        std::string buffer(size_t(m_readSize), '\0');
        int n;
        do
        {
            n = stream->recv(m_readSize, &buffer[0]);
            if (n > 0)
            {
                Common::AutoLock guard(m_lock);
                m_received.append(buffer, 0, size_t(n));
                if (m_echo)
                    m_outgoing.append(buffer, 0, size_t(n));
            }
        } while (n == m_readSize && !m_singleRecv);
        if (m_echo)
            onWrite(dynamic_cast<net::IWriteDataStream*>(stream));
    }

    void onWrite(net::IWriteDataStream* stream) override
    {
        Common::AutoLock guard(m_lock);
        flushLocked(stream);
    }

    // Counts, and keeps the channel half-closed when keepsHalfClosed says so.
    bool onInputEnded() override
    {
        ++inputEnds;
        return keepsHalfClosed;
    }
    void onClose() override
    {
        toldEndAtUs = Common::Time::Now().ToMicroseconds();
        ++closes;
    }
    void onError() override
    {
        toldEndAtUs = Common::Time::Now().ToMicroseconds();
        ++errors;
    }

    std::function<void()> onReadHook;
    std::atomic<bool> reading;
    std::atomic<int> shortWrites;
    std::atomic<int> closes;
    std::atomic<int> errors;
    std::atomic<bool> keepsHalfClosed{false};
    std::atomic<int> inputEnds{0};
    std::atomic<int64_t> toldEndAtUs{0}; // when onClose or onError was last called (Common::Time)

private:
    void flushLocked(net::IWriteDataStream* stream)
    {
        while (m_offset < m_outgoing.size())
        {
            const int chunk = int(std::min<size_t>(65536, m_outgoing.size() - m_offset));
            const int sent = stream->send(chunk, m_outgoing.data() + m_offset);
            if (sent < chunk)
                ++shortWrites;
            if (sent <= 0)
                break;
            m_offset += size_t(sent);
        }
        m_pending = m_outgoing.size() - m_offset;
    }

    const bool m_echo;
    const int m_readSize;
    const bool m_singleRecv;
    mutable Common::Lock m_lock; // guards the buffers
    std::string m_received;
    std::string m_outgoing;
    size_t m_offset;
    std::atomic<size_t> m_pending;
};

} // namespace

class SSLChannelTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SSLChannelTest);
    CPPUNIT_TEST(testHandshakeThenAMebibyteEachWay);
    CPPUNIT_TEST(testPeerEndingTellsCloseOrError);
    CPPUNIT_TEST(testHalfClosedPeerReadsWhatItIsSent);
    CPPUNIT_TEST(testWhatFollowsTheReadShowsBeforeItIsRead);
    CPPUNIT_TEST(testClientChannelAfterBlockingHandshake);
    CPPUNIT_TEST(testConnectionsClosedBeforeHandshakeTellClose);
    CPPUNIT_TEST(testNewChannelWaitsForTheGreetingAndClosesOnce);
    CPPUNIT_TEST(testBytesHeldByOpenSSLReachTheHandler);
    CPPUNIT_TEST(testWritesToAResetPeerFailQuietlyWithoutASignal);
    CPPUNIT_TEST(testNothingIsSentOnceTheReactorClosedTheSocket);
    CPPUNIT_TEST(testProtocolsBelowTLS12AreRefused);
    CPPUNIT_TEST(testThrowingHandlerEndsOnlyItsChannel);
    CPPUNIT_TEST(testFailedHandshakesLeaveNoDescriptor);
    CPPUNIT_TEST(testSilentClientEndsAtTheHandshakesBound);
    CPPUNIT_TEST(testOpeningTellsWhatBecameOfThePeersBytes);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        const TestCertificates& certificates = TestCertificates::get();
        m_serverOptions = "CertificateFile=" + certificates.serverFile + ";PrivateKeyFile=" + certificates.serverFile +
                          ";CAFile=" + certificates.rootFile + ";PrivatePassword=" + certificates.passPhrase;
        m_context.reset(new tools::SSLContext(contextFrom(m_serverOptions)));
        m_context->setup(false);
        // A small send buffer makes large writes come out in parts.
        net::SocketOptions small;
        small.sendBufferSize = 16384;
        m_socketOptions = socketio::socket_options(small);
        m_listener.reset(new socketio::SocketHandle(
            socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), m_socketOptions)));
        m_port = channeltest::localPort(m_listener->get());
        m_reactor.start();
    }

    void tearDown() override
    {
        for (const SmartPtr<ssl::SSLChannel>& channel : m_channels)
            channel->close();
        m_reactor.stop();
        m_channels.clear();
        m_peers.clear();
        m_listener.reset();
        m_context.reset();
    }

    void testHandshakeThenAMebibyteEachWay()
    {
        selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getDebug());
        PipedProgram& client = startClient();
        SmartPtr<TLSHandler> handler(new TLSHandler);
        SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler);
        const std::string local = "ssl://127.0.0.1:" + std::to_string(m_port);
        CPPUNIT_ASSERT_EQUAL(local, std::string(channel->getLocalURI()));
        CPPUNIT_ASSERT_EQUAL(local + " <-> " + channel->getRemoteURI(), std::string(channel->ToString()));
        CPPUNIT_ASSERT_EQUAL(std::string("127.0.0.1"), net::URI::FromString(channel->getRemoteURI()).getHost());

        const std::string toClient = patternBytes(1 << 20, 1);
        const std::string toServer = patternBytes(1 << 20, 2);
        // Given from a thread of its own while the reactor thread reads, perhaps starting before the
        // handshake is done; the reactor writes what the socket does not take at once.
        channeltest::TestThread writer([&] {
            for (size_t offset = 0; offset < toClient.size(); offset += 16384)
            {
                handler->write(channel->getWriteDataStream(), toClient.substr(offset, 16384));
                Common::PlatformThread::Sleep(1);
            }
        });
        channeltest::TestThread feeder([&] {
            if (!client.writeInput(toServer, 30000))
                throw std::runtime_error("the client stopped taking input");
        });
        // Nobody reads the client's output yet, so the connection fills up and writes come out short.
        CPPUNIT_ASSERT(waitUntil([&] { return handler->shortWrites > 0; }, 20000));
        std::string received;
        CPPUNIT_ASSERT(client.readOutput(received, toClient.size(), 30000));
        CPPUNIT_ASSERT(received == toClient);
        CPPUNIT_ASSERT(waitUntil([&] { return handler->receivedSize() == toServer.size(); }, 30000));
        feeder.join();
        writer.join();
        CPPUNIT_ASSERT_EQUAL(std::string(), feeder.failure());
        CPPUNIT_ASSERT(handler->received() == toServer);
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(), "accepted with encryption: '"));
        CPPUNIT_ASSERT_EQUAL(0, handler->closes + handler->errors);
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(log4cxx::Level::getError()));
    }

    void testPeerEndingTellsCloseOrError()
    {
        enum class Ending
        {
            CloseNotify,
            Killed
        };
        const struct
        {
            Ending ending;
            int closes;
            int errors;
            bool failureLogged;
        } cases[] = {{Ending::CloseNotify, 1, 0, false}, {Ending::Killed, 0, 1, true}};
        for (const auto& c : cases)
        {
            selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getDebug());
            PipedProgram& client = startClient();
            SmartPtr<TLSHandler> handler(new TLSHandler);
            SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler);
            CPPUNIT_ASSERT(client.writeInput("ping\n"));
            // The client program starts and shakes hands first: under a sanitizer on a busy machine
            // that alone may take seconds.
            CPPUNIT_ASSERT(waitUntil([&] { return handler->received() == "ping\n"; }, 30000));
            if (c.ending == Ending::CloseNotify)
            {
                client.closeInput(); // the client says goodbye in TLS and leaves
                int status = -1;
                CPPUNIT_ASSERT(client.waitForExit(status));
                CPPUNIT_ASSERT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            else
            {
                // Bytes the client has not read yet make its end a reset, unless it read them all in time.
                handler->write(channel->getWriteDataStream(), patternBytes(1 << 20, 3));
                CPPUNIT_ASSERT(waitUntil([&] { return handler->shortWrites > 0; }));
                client.kill();
            }
            CPPUNIT_ASSERT(waitUntil([&] { return handler->closes + handler->errors > 0; }));
            CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }));
            CPPUNIT_ASSERT_EQUAL(c.closes, handler->closes.load());
            CPPUNIT_ASSERT_EQUAL(c.errors, handler->errors.load());
            // The killed client's system resets the connection when bytes were left unread, else
            // ends it without a close notification: a failure either way, named in the log; the
            // reset as a warning, by whichever of the read and the pending write met it first (a
            // line of the same kind written less than a second before holds it back until then).
            const std::string peekFailed = "onEvents[" + std::string(channel->ToString()) + "]: SSL_peek:";
            const auto endNamed = [&] {
                return capture.count(log4cxx::Level::getWarn(), peekFailed) +
                       capture.count(log4cxx::Level::getError(), "send: unable to send through ssl socket") +
                       capture.count(log4cxx::Level::getDebug(),
                                     "the peer ended the connection without a close notification");
            };
            if (c.failureLogged)
                CPPUNIT_ASSERT_MESSAGE(capture.lastLines(10), waitUntil([&] { return endNamed() > 0; }));
            else
                CPPUNIT_ASSERT_EQUAL_MESSAGE(capture.lastLines(10), size_t(0), endNamed());
            CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), channel->getSocket());
        }
    }

    // A peer that ends its sending after its request, in TLS 1.3 or 1.2, with a close notification,
    // the end of the TCP stream or both, still reads what the handler writes while the handler keeps
    // the channel half-closed; the channel is read no more (its readable end does not wake the
    // reactor), and it ends when the handler closes it: the peer reads the close notification.
    // A handler that does not keep it hears onClose after a close notification and onError after a
    // bare end, which may be a cut. A reset still ends a half-closed channel.
    void testHalfClosedPeerReadsWhatItIsSent()
    {
        using Ending = HalfClosingClient::Ending;
        const struct
        {
            const char* label;
            int version;
            Ending ending;
            bool kept;
            int closes;
            int errors;
        } cases[] = {
            // clang-format off
            {"TLS 1.3, close notification", TLS1_3_VERSION, Ending::CloseNotify, true, 0, 0},
            {"TLS 1.3, close notification and end of stream", TLS1_3_VERSION, Ending::CloseNotifyAndFin, true, 0, 0},
            {"TLS 1.3, end of stream", TLS1_3_VERSION, Ending::Fin, true, 0, 0},
            {"TLS 1.2, close notification", TLS1_2_VERSION, Ending::CloseNotify, true, 0, 0},
            {"TLS 1.2, close notification and end of stream", TLS1_2_VERSION, Ending::CloseNotifyAndFin, true, 0, 0},
            {"TLS 1.2, end of stream", TLS1_2_VERSION, Ending::Fin, true, 0, 0},
            {"not kept, close notification", TLS1_3_VERSION, Ending::CloseNotify, false, 1, 0},
            {"not kept, end of stream", TLS1_3_VERSION, Ending::Fin, false, 0, 1},
            // clang-format on
        };
        for (const auto& c : cases)
        {
            selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getWarn());
            HalfClosingClient client(m_port);
            SmartPtr<TLSHandler> handler(new TLSHandler);
            handler->keepsHalfClosed = c.kept;
            SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler);
            client.handshake(c.version);
            client.write("request");
            client.endSending(c.ending);
            CPPUNIT_ASSERT_MESSAGE(c.label, waitUntil([&] { return handler->inputEnds == 1; }));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string("request"), handler->received());
            if (!c.kept)
            {
                CPPUNIT_ASSERT_MESSAGE(c.label, waitUntil([&] { return handler->closes + handler->errors == 1; }));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.closes, handler->closes.load());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.errors, handler->errors.load());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, socketio::socket_t(-1), channel->getSocket());
            }
            else
            {
                // The channel stops watching its readable end once the handler that kept it returns.
                CPPUNIT_ASSERT_MESSAGE(
                    c.label, waitUntil([&] { return !(channel->interestingEvents() & socketio::EventRead); }));
                const uint64_t visited = m_reactor->subscribersVisited();
                handler->write(channel->getWriteDataStream(), "the answer");
                // The answer left at once: nothing wakes the reactor for this channel any more,
                // which would visit it at every cycle if its readable end were watched.
                Common::PlatformThread::Sleep(300);
                CPPUNIT_ASSERT_MESSAGE(c.label, m_reactor->subscribersVisited() - visited < 20);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, 0, handler->closes + handler->errors);
                channel->closeGracefully();
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string("the answer"), client.readToEnd());
            }
            // The peer's way of ending is its own choice, nothing to warn about.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, size_t(0), capture.count(log4cxx::Level::getWarn()));
        }

        // A reset ends a half-closed channel that writes nothing.
        HalfClosingClient resetting(m_port);
        SmartPtr<TLSHandler> handler(new TLSHandler);
        handler->keepsHalfClosed = true;
        acceptChannel(*m_context, handler);
        resetting.handshake(TLS1_3_VERSION);
        resetting.endSending(Ending::Fin);
        CPPUNIT_ASSERT(waitUntil([&] { return handler->inputEnds == 1; }));
        resetting.reset();
        CPPUNIT_ASSERT(waitUntil([&] { return handler->errors == 1; }));
        CPPUNIT_ASSERT_EQUAL(0, handler->closes.load());
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }));
    }

    // What the peer sent behind what the handler has read shows before the handler reads it, in TLS
    // 1.3 and 1.2, while the handler holds off reading: the bytes of its next record
    // (peekReceived, which leaves them for recv) and its close notification (peerEndedSending). The
    // channel read them off the socket, which no longer tells of them: once the handler reads again,
    // it gets them all the same, and hears the end.
    void testWhatFollowsTheReadShowsBeforeItIsRead()
    {
        using Ending = HalfClosingClient::Ending;
        for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION})
        {
            for (const bool ending : {true, false})
            {
                const std::string label = std::string(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2") +
                                          (ending ? ", close notification" : ", another record");
                HalfClosingClient client(m_port);
                SmartPtr<TLSHandler> handler(new TLSHandler);
                handler->keepsHalfClosed = true;
                // Reads the first record, then holds off.
                handler->onReadHook = [&handler] { handler->reading = false; };
                SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler);
                client.handshake(version);
                client.write("request");
                CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return handler->received() == "request"; }));
                char peeked[16] = {};
                if (ending)
                {
                    client.endSending(Ending::CloseNotify);
                    CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return channel->peerEndedSending(); }));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, channel->peekReceived(sizeof(peeked), peeked));
                }
                else
                {
                    client.write("more");
                    CPPUNIT_ASSERT_MESSAGE(
                        label, waitUntil([&] { return channel->peekReceived(sizeof(peeked), peeked) == 4; }));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string("more"), std::string(peeked, 4));
                    CPPUNIT_ASSERT_MESSAGE(label, !channel->peerEndedSending());
                }
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, handler->inputEnds.load());
                handler->reading = true;
                channel->notifyInterestChanged();
                if (ending)
                    CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return handler->inputEnds == 1; }));
                else
                    CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return handler->received() == "requestmore"; }));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, handler->closes + handler->errors);
                channel->close();
            }
        }
    }

    // The client side runs its handshake on the still blocking socket, then hands the connection to
    // a channel whose handshake is done; here it talks to a server-side channel on the same reactor.
    void testClientChannelAfterBlockingHandshake()
    {
        const int socket = channeltest::connectLoopback(m_port);
        SmartPtr<TLSHandler> server(new TLSHandler(true));
        acceptChannel(*m_context, server);
        const struct timeval bound = {10, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        tools::SSLContext clientContext = contextFrom("CAFile=" + TestCertificates::get().rootFile);
        SSL* ssl = SSL_new(clientContext.getHandle());
        ssl::SocketBIO::attach(ssl, socket);
        const int connected = SSL_connect(ssl);
        SmartPtr<ssl::SSLChannel> channel(new ssl::SSLChannel(socket, ssl, true, 0));
        CPPUNIT_ASSERT_EQUAL(1, connected);
        tools::SSLContext::validateCertificates(ssl, "localhost");

        SmartPtr<TLSHandler> client(new TLSHandler);
        channel->setChannelHandler(client);
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead), channel->interestingEvents());
        m_reactor->registerSubscriber(channel);
        m_channels.push_back(channel);
        client->write(channel->getWriteDataStream(), "hello over TLS");
        CPPUNIT_ASSERT(waitUntil([&] { return client->received() == "hello over TLS"; }));
        channel->close();
        CPPUNIT_ASSERT(waitUntil([&] { return server->closes == 1; }));
        CPPUNIT_ASSERT_EQUAL(0, server->errors + client->closes + client->errors);
    }

    void testConnectionsClosedBeforeHandshakeTellClose()
    {
        selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getDebug());
        const int connections = 12;
        std::vector<SmartPtr<TLSHandler>> handlers;
        for (int i = 0; i < connections; ++i)
        {
            const int client = channeltest::connectLoopback(m_port);
            CPPUNIT_ASSERT(client >= 0);
            handlers.push_back(new TLSHandler);
            acceptChannel(*m_context, handlers.back());
            // Every other client resets its connection, as a balancer's health check may.
            if (i % 2 == 1)
            {
                const linger reset{1, 0};
                CPPUNIT_ASSERT_EQUAL(0, ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)));
            }
            ::close(client);
            Common::PlatformThread::Sleep(10);
        }
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }));
        for (int i = 0; i < connections; ++i)
        {
            CPPUNIT_ASSERT_EQUAL(1, handlers[size_t(i)]->closes.load());
            CPPUNIT_ASSERT_EQUAL(0, handlers[size_t(i)]->errors.load());
            const std::string line = "TLS/SSL handshake with '" + std::string(m_channels[size_t(i)]->getRemoteURI()) +
                                     "' failed because the socket was closed before the handshake could complete";
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(), line));
            CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(log4cxx::Level::getWarn(),
                                                          std::string(m_channels[size_t(i)]->getRemoteURI())));
            CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), m_channels[size_t(i)]->getSocket());
        }
    }

    void testNewChannelWaitsForTheGreetingAndClosesOnce()
    {
        const int client = channeltest::connectLoopback(m_port);
        SmartPtr<TLSHandler> handler(new TLSHandler);
        SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler, false);
        // The client speaks first.
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead), channel->interestingEvents());
        // Nothing can be written before the handshake; the handler keeps its bytes.
        CPPUNIT_ASSERT_EQUAL(0, channel->send(4, "data"));

        selftest::LogCapture capture("trellon.ssl.SSLChannel");
        channel->close();
        channel->close();
        CPPUNIT_ASSERT_EQUAL(
            size_t(2), capture.count(log4cxx::Level::getDebug(), "close[" + std::string(channel->ToString()) + "]()"));
        CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), channel->getSocket());
        CPPUNIT_ASSERT_EQUAL(-1, channel->send(4, "data"));
        char byte;
        CPPUNIT_ASSERT_EQUAL(-1, channel->recv(1, &byte));
        CPPUNIT_ASSERT(channeltest::waitReadable(client));
        CPPUNIT_ASSERT(::recv(client, &byte, 1, 0) <= 0); // the end, and no TLS byte before the handshake
        CPPUNIT_ASSERT_EQUAL(0, handler->closes + handler->errors);
        ::close(client);
    }

    // A handler that reads less than a record holds leaves the rest inside OpenSSL, where the socket
    // no longer shows it: it must reach the handler all the same, without more bytes arriving.
    void testBytesHeldByOpenSSLReachTheHandler()
    {
        PipedProgram& client = startClient();
        SmartPtr<TLSHandler> handler(new TLSHandler(false, 100, true));
        acceptChannel(*m_context, handler);
        const std::string line = patternBytes(1000, 4);
        CPPUNIT_ASSERT(client.writeInput(line));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->receivedSize() == line.size(); }));
        CPPUNIT_ASSERT(handler->received() == line);
    }

    // The default action of SIGPIPE ends the process: this test only survives without it.
    void testWritesToAResetPeerFailQuietlyWithoutASignal()
    {
        PipedProgram& client = startClient();
        SmartPtr<TLSHandler> handler(new TLSHandler);
        SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler);
        CPPUNIT_ASSERT(client.writeInput("ping\n"));
        CPPUNIT_ASSERT(waitUntil([&] { return handler->received() == "ping\n"; }));
        // The reactor stops watching, so only the writes below learn of the peer's end.
        handler->reading = false;
        channel->notifyInterestChanged();
        // The reactor takes the change on its own thread; a peer that ended before would be seen.
        Common::PlatformThread::Sleep(1100);
        client.kill();

        selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getDebug());
        CPPUNIT_ASSERT_EQUAL(-1, channeltest::sendWithFatalSigpipe(*channel, 500));
        // Other bytes after the failure (a close frame behind a lost answer) never reach OpenSSL,
        // which would refuse them as a "bad length".
        CPPUNIT_ASSERT_EQUAL(-1, channel->send(2, "\x88\x00"));
        // A peer that has gone is an ordinary end, not an error of the channel's.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(capture.lastLines(3), size_t(1),
                                     capture.count(log4cxx::Level::getDebug(), "]: the peer has gone: SSL_write"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(log4cxx::Level::getError()));
        CPPUNIT_ASSERT_EQUAL(0, handler->closes + handler->errors);
    }

    // The reactor closes a dropped channel's socket before it tells the channel; by then the number
    // may belong to another connection, which must not receive the close notification.
    void testNothingIsSentOnceTheReactorClosedTheSocket()
    {
        PipedProgram& client = startClient();
        SmartPtr<TLSHandler> handler(new TLSHandler);
        SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler, false);
        handler->write(channel->getWriteDataStream(), "hello");
        // The test plays the reactor: events until the handshake is done and the greeting is out.
        std::string greeting;
        for (int i = 0; i < 1000 && greeting.size() < 5; ++i)
        {
            CPPUNIT_ASSERT(
                channel->onEvents(socketio::EventRead | socketio::EventWrite, socketio::SelectReactor::now()));
            client.readOutput(greeting, 5 - greeting.size(), 5);
        }
        CPPUNIT_ASSERT_EQUAL(std::string("hello"), greeting);

        int pair[2];
        CPPUNIT_ASSERT_EQUAL(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        const int number = channel->getSocket();
        channel->closeSocket();
        CPPUNIT_ASSERT_EQUAL(number, dup3(pair[1], number, O_CLOEXEC)); // another connection
        channel->onDropped();
        CPPUNIT_ASSERT_EQUAL(1, handler->errors.load());
        std::string leaked;
        if (channeltest::waitReadable(pair[0], 200))
        {
            char buffer[256];
            const ssize_t n = ::recv(pair[0], buffer, sizeof(buffer), MSG_DONTWAIT);
            leaked.assign(buffer, size_t(std::max<ssize_t>(n, 0)));
            leaked += " (" + std::to_string(n) + " bytes)";
        }
        CPPUNIT_ASSERT_EQUAL(std::string(), leaked);
        ::close(number);
        ::close(pair[0]);
        ::close(pair[1]);
    }

    // The cipher list's security level 0 would allow TLS 1.1 (the second case shows that the client
    // really offers it): only the context's floor refuses it.
    void testProtocolsBelowTLS12AreRefused()
    {
        const struct
        {
            bool floorRemoved;
            bool accepted;
        } cases[] = {{false, false}, {true, true}};
        for (const auto& c : cases)
        {
            selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getWarn());
            tools::SSLContext weak = contextFrom(m_serverOptions + ";CipherList=DEFAULT@SECLEVEL=0");
            if (c.floorRemoved)
                SSL_CTX_set_min_proto_version(weak.getHandle(), 0);
            PipedProgram& client = startClient({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
            SmartPtr<TLSHandler> handler(new TLSHandler);
            SmartPtr<ssl::SSLChannel> channel = acceptChannel(weak, handler);
            handler->write(channel->getWriteDataStream(), "hello");
            std::string received;
            if (c.accepted)
            {
                CPPUNIT_ASSERT(client.readOutput(received, 5));
                CPPUNIT_ASSERT_EQUAL(std::string("hello"), received);
                continue;
            }
            CPPUNIT_ASSERT(waitUntil([&] { return handler->errors == 1; }));
            int status = 0;
            CPPUNIT_ASSERT(client.waitForExit(status));
            CPPUNIT_ASSERT(!WIFEXITED(status) || WEXITSTATUS(status) != 0);
            CPPUNIT_ASSERT(!client.readOutput(received, 1, 100));
            const std::string line = "TLS/SSL handshake with '" + std::string(channel->getRemoteURI()) + "' error:";
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), line));
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "unsupported protocol"));
            CPPUNIT_ASSERT_EQUAL(0, handler->closes.load());
        }
    }

    void testThrowingHandlerEndsOnlyItsChannel()
    {
        selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getError());
        PipedProgram& doomedClient = startClient();
        SmartPtr<TLSHandler> doomed(new TLSHandler);
        doomed->onReadHook = [] { throw std::runtime_error("handler bug"); };
        acceptChannel(*m_context, doomed);
        PipedProgram& healthyClient = startClient();
        SmartPtr<TLSHandler> healthy(new TLSHandler(true));
        acceptChannel(*m_context, healthy);

        CPPUNIT_ASSERT(doomedClient.writeInput("x\n"));
        CPPUNIT_ASSERT(waitUntil([&] { return doomed->errors == 1; }));
        std::string ignored;
        CPPUNIT_ASSERT(doomedClient.readOutputToEnd(ignored)); // its connection has ended
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getError(), "handler bug"));

        CPPUNIT_ASSERT(healthyClient.writeInput("still here\n"));
        std::string echoed;
        CPPUNIT_ASSERT(healthyClient.readOutput(echoed, 11));
        CPPUNIT_ASSERT_EQUAL(std::string("still here\n"), echoed);
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_reactor->subscriberCount());
        CPPUNIT_ASSERT_EQUAL(1, doomed->errors.load());
        CPPUNIT_ASSERT_EQUAL(0, doomed->closes.load());
        CPPUNIT_ASSERT_EQUAL(0, healthy->closes + healthy->errors);
    }

    void testFailedHandshakesLeaveNoDescriptor()
    {
        selftest::LogCapture capture("trellon.ssl.SSLChannel", log4cxx::Level::getWarn());
        const size_t before = openDescriptors();
        const int attempts = 20;
        const Common::Time start = Common::Time::Now();
        for (int i = 0; i < attempts; ++i)
        {
            const int client = channeltest::connectLoopback(m_port);
            SmartPtr<TLSHandler> handler(new TLSHandler);
            acceptChannel(*m_context, handler);
            CPPUNIT_ASSERT(channeltest::sendAll(client, "GET / HTTP/1.0\r\n\r\n"));
            CPPUNIT_ASSERT(waitUntil([&] { return handler->errors == 1; }));
            ::close(client);
        }
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }));
        // The failures' line comes once a second with its count: at once, or within a second when
        // an earlier test's line holds it back (whose count may then be written here too).
        CPPUNIT_ASSERT(waitUntil([&] { return capture.count(log4cxx::Level::getWarn(), "' error:") >= 1; }, 10000));
        const size_t lines = capture.count(log4cxx::Level::getWarn(), "' error:");
        const int64_t seconds = (Common::Time::Now() - start).InMicroseconds() / 1000000;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(lines) + " lines", lines <= static_cast<size_t>(seconds) + 2);
        // Every line says its count but the first of a burst, which an earlier test's line may
        // have held back (and so given a count) too.
        const size_t counted = capture.count(log4cxx::Level::getWarn(), "since the last line)");
        CPPUNIT_ASSERT_MESSAGE(std::to_string(counted) + " of " + std::to_string(lines),
                               counted == lines || counted + 1 == lines);
        m_channels.clear();
        // A channel released without ever being closed gives its socket back too.
        const int client = channeltest::connectLoopback(m_port);
        acceptChannel(*m_context, nullptr, false);
        m_channels.clear();
        ::close(client);
        CPPUNIT_ASSERT_EQUAL(before, openDescriptors());
    }

private:
    // An openssl s_client on this test's port that trusts only the test root and checks that the
    // server is "localhost"; its input goes to the server, what it receives comes out.
    PipedProgram& startClient(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments = {"openssl",
                                              "s_client",
                                              "-connect",
                                              "127.0.0.1:" + std::to_string(m_port),
                                              "-quiet",
                                              "-no_ign_eof",
                                              "-nocommands",
                                              "-CAfile",
                                              TestCertificates::get().rootFile,
                                              "-verify_return_error",
                                              "-verify_hostname",
                                              "localhost"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        m_peers.emplace_back(new PipedProgram(arguments));
        return *m_peers.back();
    }

    // A client that never starts its handshake is ended at the bound, by a reactor with nothing
    // else to do and no short select time-out to wake it.
    void testSilentClientEndsAtTheHandshakesBound()
    {
        m_reactor.start(60000);
        const int client = channeltest::connectLoopback(m_port);
        CPPUNIT_ASSERT(client >= 0);
        SmartPtr<TLSHandler> handler(new TLSHandler);
        const Common::Time start = Common::Time::Now();
        acceptChannel(*m_context, handler, true, 300);
        CPPUNIT_ASSERT(waitUntil([&] { return handler->closes + handler->errors == 1; }, 30000));
        // From the handler's own call: this thread's poll would add its interval.
        const int64_t elapsed = handler->toldEndAtUs - start.ToMicroseconds();
        ::close(client);
        // Not a microsecond before the bound (the clock started before the channel was made), and
        // far inside the reactor's minute, which a loaded machine keeps.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(elapsed) + " us", elapsed >= 300000 && elapsed < 20000000);
    }

    // What a server channel's handshake made of the peer's bytes, for the record of a connection
    // whose bytes never reached its handler: nothing for a peer that sent none; bytes that are no
    // TLS fail it with OpenSSL's reason; a greeting cut short is counted, ended by its peer or by
    // the handshake's bound; a whole handshake is done.
    void testOpeningTellsWhatBecameOfThePeersBytes()
    {
        // A handshake record announcing 100 bytes, of which 45 come.
        const std::string cutGreeting = std::string("\x16\x03\x01\x00\x64", 5) + std::string(45, 'x');
        const struct
        {
            std::string sent;
            bool closes; // the client closes once it has sent; otherwise it waits for the bound
            bool named;
            uint64_t bytes; // 0: any number
            const char* failure;
        } cases[] = {
            {"", true, false, 0, ""},
            {"GET / HTTP/1.0\r\n\r\n", true, true, 0, "http request"},
            {cutGreeting, true, true, 50, ""},
            {cutGreeting, false, true, 50, "not complete in 300 ms"},
        };
        for (const auto& c : cases)
        {
            const int client = channeltest::connectLoopback(m_port);
            SmartPtr<TLSHandler> handler(new TLSHandler);
            SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler, true, 300);
            CPPUNIT_ASSERT(channeltest::sendAll(client, c.sent));
            if (c.closes)
                ::shutdown(client, SHUT_WR);
            CPPUNIT_ASSERT(waitUntil([&] { return handler->closes + handler->errors == 1; }));
            ::close(client);
            const net::ChannelOpening opening = channel->opening();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.sent, c.named, opening.name != nullptr);
            if (!c.named)
                continue;
            CPPUNIT_ASSERT_EQUAL(std::string("TLS handshake"), std::string(opening.name));
            CPPUNIT_ASSERT(!opening.complete);
            CPPUNIT_ASSERT(c.bytes == 0 ? opening.bytes > 0 : opening.bytes == c.bytes);
            CPPUNIT_ASSERT_EQUAL(std::string(c.failure), opening.failure);
        }
        PipedProgram& client = startClient();
        SmartPtr<TLSHandler> handler(new TLSHandler);
        SmartPtr<ssl::SSLChannel> channel = acceptChannel(*m_context, handler);
        CPPUNIT_ASSERT(client.writeInput("x\n"));
        CPPUNIT_ASSERT(waitUntil([&] { return !handler->received().empty(); }));
        const net::ChannelOpening done = channel->opening();
        CPPUNIT_ASSERT(done.name && done.complete && done.bytes > 0 && done.failure.empty());
    }

    // Accepts the next connection and makes it a server-side channel from context, registered with
    // the reactor unless told otherwise; its handshake has handshakeTimeoutMs (0: no bound).
    SmartPtr<ssl::SSLChannel> acceptChannel(tools::SSLContext& context, net::IChannelHandler* handler,
                                            bool registered = true, int handshakeTimeoutMs = 0)
    {
        CPPUNIT_ASSERT(channeltest::waitReadable(m_listener->get(), 10000));
        net::URI peer;
        const socketio::socket_t socket = socketio::SocketAccept(m_listener->get(), peer);
        CPPUNIT_ASSERT(socket >= 0);
        SmartPtr<ssl::SSLChannel> channel(
            new ssl::SSLChannel(socket, SSL_new(context.getHandle()), false, handshakeTimeoutMs));
        channel->setChannelHandler(handler);
        if (registered)
            m_reactor->registerSubscriber(channel);
        m_channels.push_back(channel);
        return channel;
    }

    std::string m_serverOptions;
    std::unique_ptr<tools::SSLContext> m_context;
    socketio::socket_options m_socketOptions;
    std::unique_ptr<socketio::SocketHandle> m_listener;
    uint16_t m_port = 0;
    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
    std::vector<SmartPtr<ssl::SSLChannel>> m_channels;
    std::vector<std::unique_ptr<PipedProgram>> m_peers;
};

SELFTEST_SUITE(SSLChannelTest);
