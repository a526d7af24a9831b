/*
 * Runs whole tunnels over loopback sockets: a client connects to the port that startTunnel
 * returns, and the store connects onward to the echo server or to a LoopbackServer scripted by the
 * test. The fixture shares one running reactor and one channel factory between the echo server and
 * the store kept in m_store. Where a test depends on the order of events, it holds the onward
 * connection at a GatedTransport or waits for lines in the log of the tunnel classes. What is
 * checked is what a client or the far peer sees: the bytes, their order, and when the connection
 * ends.
 */
#include "ChannelTestDoubles.h"
#include "LoopbackServer.h"
#include "TestSupport.h"
#include "TunnelTestDoubles.h"

#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "net/Exception.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/ITunnelService.h"
#include "net/ITunnelStore.h"
#include "net/SocketOptions.h"
#include "net/TunnelService.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SocketHandle.h"
#include "tcp/TCPChannel.h"

#include <cppunit/extensions/HelperMacros.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <string>

using channeltest::echoes;
using channeltest::endsSoon;
using channeltest::GatedTransport;
using channeltest::LoopbackServer;
using channeltest::patternBytes;
using channeltest::portOf;
using channeltest::waitUntil;
using Common::SmartPtr;
using socketio::SocketHandle;

namespace {

std::string loopback(uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

} // namespace

class TunnelStoreTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(TunnelStoreTest);
    CPPUNIT_TEST(testTunnelRelaysAMegabyteBothWays);
    CPPUNIT_TEST(testSideEndingAfterSendingHasItsBytesDelivered);
    CPPUNIT_TEST(testFarSideEndingBeforeTheJoinHasItsBytesDelivered);
    CPPUNIT_TEST(testBytesNobodyTakesAreDroppedAfterASecond);
    CPPUNIT_TEST(testClientEndingBeforeTheJoinHasItsBytesDelivered);
    CPPUNIT_TEST(testUnreachableRemoteClosesTheClientOnce);
    CPPUNIT_TEST(testFarSidesThatEndAtOnceEndTheirClients);
    CPPUNIT_TEST(testStopTunnelsClosesQueuedClients);
    CPPUNIT_TEST(testStopTunnelsLeavesJoinedTunnelsRunning);
    CPPUNIT_TEST(testFullBufferPausesReading);
    CPPUNIT_TEST(testBufferSizesOutsideTheRangeAreRefused);
    CPPUNIT_TEST(testSecretsAreMaskedAndBadURIsRefused);
    CPPUNIT_TEST(testClosedServiceRefusesChannels);
    CPPUNIT_TEST(testStoreWithReactorAndFactoryOfItsOwn);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        // Fixed socket buffers: a client that reads nothing must stop the near channel early.
        net::SocketOptions options;
        // The limit matters to testBytesNobodyTakesAreDroppedAfterASecond, which needs part of its
        // 1200000 bytes to stay inside the tunnel.
        options.receiveBufferSize = options.sendBufferSize = 262144;
        m_factory = net::IChannelFactory::create(options);
        m_acceptor = new channeltest::TestAcceptor;
        // Port 0 lets the system choose, so the real number has to be read back from the server's
        // URI.
        m_echo = m_factory->startChannelServer(m_reactor, "tcp://127.0.0.1:0", m_acceptor, nullptr);
        m_echoURI = "tcp://" + loopback(portOf(m_echo->getLocalURI()));
    }

    void tearDown() override
    {
        // A test that never makes the shared store leaves m_store null, and one that has shut it
        // down already gets a second shutdown here.
        if (m_store)
            m_store->shutdown();
        m_acceptor->closeAll();
        m_echo->close();
        // Stopped only after the store, the accepted channels and the echo server are closed, so
        // that the reactor still runs while they end. The references are let go after that, the
        // factory's last.
        m_reactor.stop();
        m_service = nullptr;
        m_store = nullptr;
        m_echo = nullptr;
        m_acceptor = nullptr;
        m_factory = nullptr;
    }

    void testTunnelRelaysAMegabyteBothWays()
    {
        const uint16_t port = startTunnel(m_echoURI, 1048576);
        CPPUNIT_ASSERT(port != 0);
        SocketHandle client(channeltest::connectLoopback(port));
        const std::string data = patternBytes(1 << 20);
        // The echo comes back while data is still going out. One thread that sent everything first
        // could block for good once the buffers in both directions were full and nobody read.
        channeltest::TestThread sender([&] {
            if (!channeltest::sendAll(client.get(), data))
                throw std::runtime_error("sending into the tunnel failed");
        });
        std::string back;
        CPPUNIT_ASSERT(channeltest::receiveExactly(client.get(), back, data.size()));
        sender.join();
        // Read after the join, as the thread writes the failure text itself.
        CPPUNIT_ASSERT_EQUAL(std::string(), sender.failure());
        // A plain assertion, which keeps a mebibyte of binary data out of the message when it
        // fails.
        CPPUNIT_ASSERT(back == data);

        m_store->shutdown();
        CPPUNIT_ASSERT(endsSoon(client.get()));
        // The far side may see the end as a close or as an error, but it must see exactly one of
        // them.
        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->handler(0)->closes + m_acceptor->handler(0)->errors == 1; }));
    }

    void testSideEndingAfterSendingHasItsBytesDelivered()
    {
        // More than the tunnel holds: its last bytes are still held when the far side has ended.
        const std::string data = patternBytes(300000);
        // The far side ends its connection by returning from this function, right after the last
        // byte has gone into its socket.
        LoopbackServer far([&](int socket, const LoopbackServer& server) {
            std::string request;
            if (channeltest::readUntil(socket, "go", request, server))
                channeltest::sendAll(socket, data);
        });
        // The tunnel holds 65536 of the 300000 bytes at most, so the rest must pass through while
        // the client reads.
        const uint16_t port = startTunnel(far.uri(), 65536);
        SocketHandle client(channeltest::connectLoopback(port));
        CPPUNIT_ASSERT(channeltest::sendAll(client.get(), "go"));
        std::string received;
        CPPUNIT_ASSERT(channeltest::receiveExactly(client.get(), received, data.size()));
        CPPUNIT_ASSERT(received == data);
        // The end must follow the data: checked only after every byte has arrived.
        CPPUNIT_ASSERT(endsSoon(client.get()));
    }

    void testFarSideEndingBeforeTheJoinHasItsBytesDelivered()
    {
        // Set on the thread that connects and read on the server's thread, hence atomic.
        std::atomic<bool> farMayEnd(false);
        LoopbackServer far([&](int socket, const LoopbackServer& server) {
            channeltest::sendAll(socket, "early bytes");
            // Looking at stopping() as well lets the server finish soon when the test fails before
            // the flag is set.
            waitUntil([&] { return farMayEnd || server.stopping(); });
        });
        const SmartPtr<GatedTransport> gated = addGatedTransport();
        // The connecting side is held inside this callback, so the join cannot happen before the
        // far channel has ended. A socket of -1 is the sign that the channel has let go of its
        // connection.
        gated->afterConnect = [&](net::IChannel* channel) {
            farMayEnd = true;
            // The far channel reports its end before the store has joined it to the near one.
            waitUntil([&] { return dynamic_cast<tcp::TCPChannel*>(channel)->getSocket() == -1; });
        };
        const uint16_t port = startTunnel("gated://" + loopback(far.port()), 65536);
        SocketHandle client(channeltest::connectLoopback(port));
        std::string received;
        // 11 is the length of "early bytes".
        CPPUNIT_ASSERT(channeltest::receiveExactly(client.get(), received, 11));
        CPPUNIT_ASSERT_EQUAL(std::string("early bytes"), received);
        CPPUNIT_ASSERT(endsSoon(client.get()));
        m_store->shutdown(); // waits for no end point that has already gone
    }

    void testBytesNobodyTakesAreDroppedAfterASecond()
    {
        // The far side ends with most of its bytes still held: the client reads nothing, and its
        // small window stops the near channel early.
        LoopbackServer far([&](int socket, const LoopbackServer& server) {
            std::string request;
            if (channeltest::readUntil(socket, "go", request, server))
                channeltest::sendAll(socket, patternBytes(1200000));
        });
        // 2 << 20 is 2097152, more than the 1200000 bytes sent, so the tunnel can take in
        // everything and the far side can finish although the client reads nothing.
        const uint16_t port = startTunnel(far.uri(), 2 << 20);
        SocketHandle client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The receive buffer has to be set before connect to shape the window from the start,
        // which is why connectLoopback is not used here.
        const int window = 4096;
        setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT_EQUAL(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));

        // Started before "go" is sent, so that the warning cannot come too early to be counted.
        selftest::LogCapture capture("trellon.net.TunnelEndPoint", log4cxx::Level::getWarn());
        CPPUNIT_ASSERT(channeltest::sendAll(client.get(), "go"));
        CPPUNIT_ASSERT(waitUntil([&] { return far.accepted() == 1; }));
        const Common::Time start = Common::Time::Now();
        CPPUNIT_ASSERT(
            waitUntil([&] { return capture.count(log4cxx::Level::getWarn(), "took longer than 1000 ms") == 1; }));
        // The clock is started separately from the tunnel's own second and possibly a little
        // later, so 900 ms is asked for and not the full 1000.
        CPPUNIT_ASSERT(Common::Time::Now() - start >= Common::TimeDelta::FromMilliseconds(900));
        CPPUNIT_ASSERT(endsSoon(client.get()));
    }

    void testClientEndingBeforeTheJoinHasItsBytesDelivered()
    {
        std::atomic<bool> mayConnect(false);
        const SmartPtr<GatedTransport> gated = addGatedTransport();
        // Holds the connector before it connects, which keeps the client's end point without a far
        // side until the test allows it.
        gated->beforeConnect = [&] { waitUntil([&] { return mayConnect.load(); }); };
        selftest::LogCapture capture("trellon.net.TunnelEndPoint", log4cxx::Level::getInfo());
        const uint16_t port = startTunnel("gated://" + loopback(portOf(m_echo->getLocalURI())), 65536);
        {
            // The inner block closes the client at its end, so the three bytes and the end of the
            // stream are both sent before an onward connection exists.
            SocketHandle client(channeltest::connectLoopback(port));
            CPPUNIT_ASSERT(channeltest::sendAll(client.get(), "abc"));
        }
        // The log line proves that the near end point has already been told of the close; only
        // then is the gate opened.
        CPPUNIT_ASSERT(waitUntil([&] { return capture.count(log4cxx::Level::getInfo(), "onClose[") == 1; }));
        mayConnect = true;

        CPPUNIT_ASSERT(waitUntil([&] { return m_acceptor->acceptedCount() == 1; }));
        const SmartPtr<channeltest::RecordingHandler> farPeer = m_acceptor->handler(0);
        // The bytes were held for a far side that did not exist yet, and they come before the one
        // ending checked next.
        CPPUNIT_ASSERT(waitUntil([&] { return farPeer->received() == "abc"; }));
        CPPUNIT_ASSERT(waitUntil([&] { return farPeer->closes + farPeer->errors == 1; }));
    }

    void testUnreachableRemoteClosesTheClientOnce()
    {
        // Keeps the port bound for the whole test, so no other process can start listening on it
        // and make the connection succeed.
        const channeltest::RefusedPort refusing;
        const std::string remote = "tcp://" + loopback(refusing.number());
        selftest::LogCapture capture("trellon.net.TunnelCreatorThread", log4cxx::Level::getWarn());
        const uint16_t port = startTunnel(remote, 65536);
        SocketHandle client(channeltest::connectLoopback(port));
        CPPUNIT_ASSERT(endsSoon(client.get()));
        CPPUNIT_ASSERT(waitUntil([&] { return capture.count(log4cxx::Level::getWarn()) == 1; }));
        Common::PlatformThread::Sleep(100); // no second attempt follows
        // Counts every captured line and not just the expected one, so a retry with a different
        // text would show too.
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.lines().size());
        const std::string line = capture.lines()[0].message;
        // The options appear as '' because startTunnel passes an empty string for the remote side.
        const std::string start =
            "while connecting to '" + remote + "' using options '' on behalf of '{TunnelEndPoint, ";
        // Start and end are compared separately, as the text between them holds the client's port,
        // which the system chose.
        CPPUNIT_ASSERT_EQUAL(start, line.substr(0, start.size()));
        const std::string end = "}' exception caught:while connecting to " + remote;
        // The length is compared first: for a shorter line the subtraction would wrap around to a
        // huge position.
        CPPUNIT_ASSERT(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0);
    }

    void testFarSidesThatEndAtOnceEndTheirClients()
    {
        // The reactor may drop each far channel while the connector is still joining it.
        LoopbackServer closesAtOnce([](int, const LoopbackServer&) {});
        const uint16_t port = startTunnel(closesAtOnce.uri(), 4096);
        // Thirty rounds give the race between the join and the early end many chances to fall out
        // either way. Each round waits for its client to end before the next one connects.
        for (int i = 0; i < 30; ++i)
        {
            SocketHandle client(channeltest::connectLoopback(port));
            CPPUNIT_ASSERT(client.get() >= 0);
            CPPUNIT_ASSERT(endsSoon(client.get()));
        }
        // One onward connection for each client, with none skipped and none tried twice.
        CPPUNIT_ASSERT(waitUntil([&] { return closesAtOnce.accepted() == 30; }));
        m_store->shutdown(); // no tunnel is left to wait for
    }

    void testStopTunnelsClosesQueuedClients()
    {
        std::atomic<bool> mayConnect(false);
        const SmartPtr<GatedTransport> gated = addGatedTransport();
        // The flag opens the gate for whoever waits at it, so until it is set the first client
        // keeps the connector busy.
        gated->beforeConnect = [&] { waitUntil([&] { return mayConnect.load(); }); };
        selftest::LogCapture capture("trellon.net.TunnelCreatorThread");
        const channeltest::RefusedPort refusing;
        const uint16_t port = startTunnel("gated://" + loopback(refusing.number()), 65536);

        // The first client is in the connector's hands, the other two wait in its queue.
        SocketHandle first(channeltest::connectLoopback(port));
        SocketHandle second(channeltest::connectLoopback(port));
        SocketHandle third(channeltest::connectLoopback(port));
        // All three clients are handed in, but only one has reached the gate, so the other two
        // must still be queued when the stop comes.
        CPPUNIT_ASSERT(waitUntil([&] { return gated->entered == 1 && capture.count("submit") == 3; }));

        // The connector goes on only once it has been told to stop.
        channeltest::TestThread stopper([&] { m_store->stopTunnels(); });
        // stopTunnels runs on a thread of its own because it may have to wait for the connector,
        // which itself waits for mayConnect. Called from here, it would keep the flag from ever
        // being set in time.
        CPPUNIT_ASSERT(waitUntil([&] { return capture.count("stopProcessing") == 1; }));
        // The line may be logged shortly before the stop takes effect, so the gate stays shut a
        // moment longer.
        Common::PlatformThread::Sleep(50);
        mayConnect = true;
        stopper.join();
        CPPUNIT_ASSERT_EQUAL(std::string(), stopper.failure());
        CPPUNIT_ASSERT(endsSoon(first.get()));
        CPPUNIT_ASSERT(endsSoon(second.get()));
        CPPUNIT_ASSERT(endsSoon(third.get()));
        // Still 1: the queued clients were closed without an attempt to connect for them.
        CPPUNIT_ASSERT_EQUAL(1, gated->entered.load());
        // The local port no longer accepts anyone either.
        CPPUNIT_ASSERT_EQUAL(-1, channeltest::connectLoopback(port));
    }

    void testStopTunnelsLeavesJoinedTunnelsRunning()
    {
        const uint16_t port = startTunnel(m_echoURI, 65536);
        SocketHandle joined(channeltest::connectLoopback(port));
        // The echo proves that the tunnel is fully joined; without it the stop might meet a client
        // that is still queued.
        CPPUNIT_ASSERT(echoes(joined.get(), "one"));

        m_store->stopTunnels();
        CPPUNIT_ASSERT_EQUAL(-1, channeltest::connectLoopback(port));
        // The same connection goes on working after the stop, while the line above shows that new
        // ones are refused.
        CPPUNIT_ASSERT(echoes(joined.get(), "two"));

        // Started again, with a new connector.
        const SmartPtr<net::ITunnelService> again(
            m_store->startTunnel("tcp://127.0.0.1", nullptr, m_echoURI.c_str(), nullptr));
        SocketHandle later(channeltest::connectLoopback(portOf(again->getLocalURI())));
        CPPUNIT_ASSERT(echoes(later.get(), "three"));

        // Unlike stopTunnels, this ends the joined tunnels as well, those from before the stop and
        // those from after it.
        m_store->shutdown();
        CPPUNIT_ASSERT(endsSoon(joined.get()));
        CPPUNIT_ASSERT(endsSoon(later.get()));
    }

    void testFullBufferPausesReading()
    {
        // The far peer reads nothing until told: every buffer on the way fills up.
        const std::string data = patternBytes(8 << 20);
        std::atomic<bool> farMayRead(false);
        std::atomic<bool> farDone(false);
        std::string farReceived;
        LoopbackServer far(
            [&](int socket, const LoopbackServer& server) {
                // The limit of 20 s has to outlast the stall loop below, which takes up to 50
                // rounds of 200 ms, or 10 s.
                waitUntil([&] { return farMayRead || server.stopping(); }, 20000);
                channeltest::receiveExactly(socket, farReceived, data.size());
                farDone = true;
            },
            false, 4096);
        const uint16_t port = startTunnel(far.uri(), 4096);
        SocketHandle client(channeltest::connectLoopback(port));
        std::atomic<size_t> sent(0);
        channeltest::TestThread sender([&] {
            for (size_t offset = 0; offset < data.size(); offset += 65536)
            {
                if (!channeltest::sendAll(client.get(), data.substr(offset, 65536)))
                    throw std::runtime_error("sending into the tunnel failed");
                // Added only when a whole block is out: 128 blocks make up the data, and a blocked
                // sendAll leaves the number where it is.
                sent += 65536;
            }
        });
        // Stalled: the sender has made no progress for a while.
        for (size_t before = size_t(-1), attempts = 0; attempts < 50 && sent != before; ++attempts)
        {
            before = sent;
            Common::PlatformThread::Sleep(200);
        }
        CPPUNIT_ASSERT(sent < data.size());
        {
            selftest::LogCapture capture("trellon.net.TunnelEndPoint");
            Common::PlatformThread::Sleep(300);
            // A channel that was still watched for reading with a full buffer would be called
            // again and again and log far more lines than this in 300 ms.
            CPPUNIT_ASSERT(capture.count("onRead[") < 20);
        }
        farMayRead = true;
        sender.join();
        CPPUNIT_ASSERT_EQUAL(std::string(), sender.failure());
        // farReceived is filled on the server's thread, so it may be compared only after farDone
        // has been seen.
        CPPUNIT_ASSERT(waitUntil([&] { return farDone.load(); }, 20000));
        CPPUNIT_ASSERT(farReceived == data);
    }

    void testBufferSizesOutsideTheRangeAreRefused()
    {
        // The values just outside both ends of the range, 2147483648 being one more than the
        // largest size allowed, and the largest value the type can hold.
        const unsigned long refused[] = {0ul, 2147483648ul, ULONG_MAX};
        for (unsigned long size : refused)
        {
            try
            {
                SmartPtr<net::ITunnelStore> store(net::ITunnelStore::createInstance(m_reactor, m_factory, size));
                // CPPUNIT_FAIL throws an exception of CppUnit, which the handler for
                // net::Exception lets through.
                CPPUNIT_FAIL("buffer size " + std::to_string(size) + " accepted");
            }
            catch (const net::Exception& e)
            {
                CPPUNIT_ASSERT_EQUAL("tunnel buffer size " + std::to_string(size) + " is outside 1..2147483647",
                                     std::string(e.what()));
            }
        }
        // Nothing is allocated before the first byte: the largest size is fine to ask for.
        const SmartPtr<net::ITunnelStore> largest(
            net::ITunnelStore::createInstance(m_reactor, m_factory, 2147483647ul));
        CPPUNIT_ASSERT(largest);
        // The smallest one relays one byte at a time.
        const uint16_t port = startTunnel(m_echoURI, 1);
        SocketHandle client(channeltest::connectLoopback(port));
        CPPUNIT_ASSERT(echoes(client.get(), "one byte at a time"));
    }

    void testSecretsAreMaskedAndBadURIsRefused()
    {
        // Made directly and not through startTunnel, because this test needs options and several
        // tunnels on one store.
        m_store = net::ITunnelStore::createInstance(m_reactor, m_factory, 65536);
        const std::string echoWithUser = "tcp://user:s3cr3t@" + loopback(portOf(m_echo->getLocalURI()));
        const channeltest::RefusedPort refusing;
        const std::string unreachableWithUser = "tcp://user:s3cr3t@" + loopback(refusing.number());
        {
            // Names no logger, unlike the other captures, since a secret must not show up in the
            // lines of any class.
            selftest::LogCapture everything;
            const SmartPtr<net::ITunnelService> relaying(m_store->startTunnel(
                "tcp://127.0.0.1", "PrivatePassword=hush;EnableProxy=false", echoWithUser.c_str(), nullptr));
            // The password is masked in the options and in the URI, while the harmless option
            // stays readable and options that are null show as '<null>'.
            CPPUNIT_ASSERT_EQUAL(size_t(1),
                                 everything.count(log4cxx::Level::getInfo(),
                                                  "startTunnel('tcp://127.0.0.1', 'PrivatePassword=***;"
                                                  "EnableProxy=false', 'tcp://user:***@" +
                                                      loopback(portOf(m_echo->getLocalURI())) + "', '<null>')"));
            SocketHandle client(channeltest::connectLoopback(portOf(relaying->getLocalURI())));
            // The masking touches the log only: the connection is still made from the full URI.
            CPPUNIT_ASSERT(echoes(client.get(), "the user info is passed on"));

            // The second tunnel fails on purpose, as the warning about a failed connection prints
            // the remote URI and options by another path than the start line.
            const SmartPtr<net::ITunnelService> failing(
                m_store->startTunnel("tcp://127.0.0.1", "", unreachableWithUser.c_str(), "PrivatePassword=hush"));
            SocketHandle refused(channeltest::connectLoopback(portOf(failing->getLocalURI())));
            CPPUNIT_ASSERT(refused.get() >= 0);
            // On failure the last 40 log lines become the message, which tells what the tunnel did
            // instead of closing.
            CPPUNIT_ASSERT_MESSAGE(everything.lastLines(40), endsSoon(refused.get()));
            CPPUNIT_ASSERT(waitUntil([&] {
                return everything.count(log4cxx::Level::getWarn(),
                                        "using options 'PrivatePassword=***' on behalf of") == 1;
            }));
            // Checked after both the working and the failing tunnel have logged, and still inside
            // the life of the capture.
            CPPUNIT_ASSERT_EQUAL(size_t(0), everything.count("s3cr3t"));
            CPPUNIT_ASSERT_EQUAL(size_t(0), everything.count("hush"));
        }

        const struct
        {
            const char* local;
            const char* remote;
        } refused[] = {
            {nullptr, "tcp://127.0.0.1:1"},       {"tcp://127.0.0.1", nullptr},
            {"127.0.0.1:0", "tcp://127.0.0.1:1"},                                             // no scheme
            {"tcp://127.0.0.1", "127.0.0.1:1"},   {"bogus://127.0.0.1", "tcp://127.0.0.1:1"}, // no such transport
        };
        for (const auto& c : refused)
        {
            try
            {
                // A bad URI has to be refused in this call, not later when a client connects. The
                // rows cover null, a missing scheme on either side and an unknown transport.
                m_store->startTunnel(c.local, nullptr, c.remote, nullptr);
                CPPUNIT_FAIL(std::string("started: ") + (c.local ? c.local : "(null)"));
            }
            catch (const net::Exception&)
            {
            }
        }
    }

    void testClosedServiceRefusesChannels()
    {
        const uint16_t port = startTunnel(m_echoURI, 65536);
        m_service->close();
        // Closing twice must be allowed and change nothing.
        m_service->close();
        CPPUNIT_ASSERT_EQUAL(-1, channeltest::connectLoopback(port));

        selftest::LogCapture capture("trellon.net.TunnelService", log4cxx::Level::getWarn());
        const SmartPtr<channeltest::MockChannel> channel(
            new channeltest::MockChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
        // Hands a channel straight to the closed service, which no client can do any more because
        // the port is shut. The result must be null, with one warning.
        CPPUNIT_ASSERT(dynamic_cast<net::TunnelService&>(*m_service).accept(channel) == nullptr);
        CPPUNIT_ASSERT_EQUAL(
            size_t(1), capture.count(log4cxx::Level::getWarn(), "Tunnel service in deinitialized state, returning 0"));
    }

    void testStoreWithReactorAndFactoryOfItsOwn()
    {
        // Null for both makes the store work without the fixture's reactor and factory; only the
        // echo server at the far end still runs on them.
        const SmartPtr<net::ITunnelStore> store(net::ITunnelStore::createInstance(nullptr, nullptr, 65536));
        const SmartPtr<net::ITunnelService> service(
            store->startTunnel("tcp://127.0.0.1", nullptr, m_echoURI.c_str(), nullptr));
        SocketHandle client(channeltest::connectLoopback(portOf(service->getLocalURI())));
        CPPUNIT_ASSERT(echoes(client.get(), "own reactor"));
        // tearDown knows only m_store, so this local store has to be shut down here.
        store->shutdown();
        CPPUNIT_ASSERT(endsSoon(client.get()));
    }

private:
    // A store over the fixture's reactor and factory with one tunnel from a port of the system's
    // choice to remote; returns that port.
    uint16_t startTunnel(const std::string& remote, unsigned long bufferSize)
    {
        // A second call would replace the store that tearDown shuts down, so a test calls this
        // once. A transport added by addGatedTransport has to be registered before it.
        m_store = net::ITunnelStore::createInstance(m_reactor, m_factory, bufferSize);
        m_service = m_store->startTunnel("tcp://127.0.0.1", "", remote.c_str(), "");
        return portOf(m_service->getLocalURI());
    }

    SmartPtr<GatedTransport> addGatedTransport()
    {
        // Wraps the factory's own "tcp" transport, so a gated connection is a real one that the
        // test can hold before and after connecting.
        const SmartPtr<GatedTransport> gated(new GatedTransport(m_factory->getTransportProtocol("tcp")));
        m_factory->registerTransportProtocol(gated);
        return gated;
    }

    // Declared first and so destroyed last, after everything that was started on it.
    selftest::RunningReactor m_reactor;
    SmartPtr<net::IChannelFactory> m_factory;
    SmartPtr<channeltest::TestAcceptor> m_acceptor;
    SmartPtr<net::IChannelServer> m_echo;
    std::string m_echoURI;
    SmartPtr<net::ITunnelStore> m_store;
    SmartPtr<net::ITunnelService> m_service;
};

SELFTEST_SUITE(TunnelStoreTest);
