#include "HandshakeTestDoubles.h"
#include "PacketRoadSupport.h"
#include "StoreTestSupport.h"
#include "ZERB/connection/ActiveConnectionHandshake.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/ForwardConnection.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "ZERB/core/Config.h"
#include "ZERB/core/RemoteObject.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/SocketOptions.h"
#include "net/URI.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Common::SmartPtr;
using handshaketest::FakeConnection;
using handshaketest::RecordingStore;
using handshaketest::ScriptedResolver;
using ZERB::ResourceResult;

namespace {

// Hands every accepted channel to makeHandler, on the reactor thread.
class Acceptor : public net::IChannelAcceptor
{
public:
    explicit Acceptor(std::function<net::IChannelHandler*(net::IChannel*)> makeHandler)
        : m_makeHandler(std::move(makeHandler))
    {
    }
    net::IChannelHandler* accept(net::IChannel* channel) override { return m_makeHandler(channel); }

private:
    const std::function<net::IChannelHandler*(net::IChannel*)> m_makeHandler;
};

// Holds an accepted channel without reading it until it is joined.
class Waiting : public FakeConnection
{
public:
    bool wantsToRead() override { return false; }
};

// A plain blocking client socket on 127.0.0.1, closed with the object.
class Socket
{
public:
    explicit Socket(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    }
    ~Socket() { closeNow(); }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    void write(const std::string& text)
    {
        CPPUNIT_ASSERT(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()));
    }
    // Reads until count bytes or the end of the stream (or the time-out) came.
    std::string read(size_t count)
    {
        std::string text;
        char buffer[256];
        while (text.size() < count)
        {
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, count - text.size()), 0);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }
    bool atEnd()
    {
        char byte;
        return ::recv(m_fd, &byte, 1, 0) == 0;
    }
    // The end of the stream, or a reset: the peer closed without reading all.
    bool closedByPeer()
    {
        char byte;
        const ssize_t got = ::recv(m_fd, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

private:
    int m_fd;
};

// Makes the packet connections of one side, as the connection store's factory does; keeps them so
// that the test can close them.
class PacketConnectionFactory : public ZERB::IConnectionFactory
{
public:
    explicit PacketConnectionFactory(roadtest::Side& side) : m_side(side) {}
    Common::SmartPtr<ZERB::BaseConnection> createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                                            const char* name) override
    {
        if (std::string(encoding) != m_side.protocol->getName())
            return nullptr;
        const SmartPtr<ZERB::Connection> connection(new ZERB::Connection(
            m_side.core.get(), nullptr, passive, channel, m_side.protocol.get(), m_side.pool.get(), name));
        std::lock_guard<std::mutex> guard(m_lock);
        made.push_back(connection);
        return connection.get();
    }
    std::vector<SmartPtr<ZERB::Connection>> connections() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return made;
    }

private:
    roadtest::Side& m_side;
    mutable std::mutex m_lock;
    std::vector<SmartPtr<ZERB::Connection>> made;
};

// Accepts every request with the server's one encoding.
class AcceptingResolver : public ZERB::IConnectionFactoryResolver
{
public:
    explicit AcceptingResolver(ZERB::IConnectionFactory* factory) : m_factory(factory) {}
    ResourceResult resolveConnectionFactory(net::IChannel*, const char*, const std::vector<std::string>&,
                                            SmartPtr<ZERB::IConnectionFactory>& factory, SmartPtr<ZERB::IResolveTask>&,
                                            std::string&) override
    {
        factory = m_factory;
        return ResourceResult(0, "binary", 0);
    }
    SmartPtr<ZERB::ResolveResultImpl> createTaskResult(std::function<bool()>, std::function<bool()>) override
    {
        throw std::logic_error("no tasks here");
    }
    void resolveForwardingConnectionFactory(net::IChannel*, const char*, net::IChannel*,
                                            SmartPtr<ZERB::IConnectionFactory>&,
                                            SmartPtr<ZERB::IConnectionFactory>&) override
    {
        throw std::logic_error("no relays here");
    }

private:
    const SmartPtr<ZERB::IConnectionFactory> m_factory;
};

uint16_t portOf(net::IChannelServer* server)
{
    return net::URI::FromString(server->getLocalURI()).getPort();
}

// A server on 127.0.0.1 whose accepted channels negotiate through a handshake thread, which
// accepts every request with the last encoding offered; closed and stopped with the object.
struct AcceptingSide
{
    AcceptingSide(net::IChannelFactory* factory, net::IReactor* reactor)
        : resolver(new ScriptedResolver([](const std::string&, const std::vector<std::string>& encodings) {
              return ResourceResult(0, encodings.back(), 0);
          })),
          thread(new ZERB::ConnectionHandshakeThread(resolver, 15000))
    {
        thread->startProcessing();
        ZERB::ConnectionHandshakeThread* handshakes = thread.get();
        const SmartPtr<Acceptor> acceptor(new Acceptor([handshakes](net::IChannel* channel) {
            return new ZERB::PassiveConnectionHandshake(channel, handshakes);
        }));
        try
        {
            server = factory->startChannelServer(reactor, "tcp://127.0.0.1:0", acceptor, nullptr);
        }
        catch (...)
        {
            thread->stopProcessing();
            throw;
        }
    }
    ~AcceptingSide()
    {
        if (server)
            server->close();
        thread->stopProcessing();
    }
    AcceptingSide(const AcceptingSide&) = delete;
    AcceptingSide& operator=(const AcceptingSide&) = delete;

    const SmartPtr<ScriptedResolver> resolver;
    const SmartPtr<ZERB::ConnectionHandshakeThread> thread;
    SmartPtr<net::IChannelServer> server;
};

} // namespace

class HandshakeLoopbackTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(HandshakeLoopbackTest);
    CPPUNIT_TEST(testHandshakeOverTcpInstallsConnectionsOnBothSides);
    CPPUNIT_TEST(testHandshakeHandsOverToPacketConnectionsThatCarryACall);
    CPPUNIT_TEST(testHandshakeTextsLeaveWithoutWaitingForTheReactorsWait);
    CPPUNIT_TEST(testRelayJoinsTwoSocketsAndDeliversTheLastBytes);
    CPPUNIT_TEST(testListenServiceClosesWhatDoesNotBecomeAConnection);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_reactor.start();
        m_factory = net::IChannelFactory::create(net::SocketOptions());
        m_config = new ZERB::Config;
    }

    void tearDown() override
    {
        m_reactor.stop();
        m_factory = nullptr;
    }

    void testHandshakeOverTcpInstallsConnectionsOnBothSides()
    {
        AcceptingSide side(m_factory, m_reactor);
        const SmartPtr<ScriptedResolver>& resolver = side.resolver;
        const SmartPtr<net::IChannelServer>& server = side.server;

        const SmartPtr<ZERB::ActiveConnectionHandshake> handshake(new ZERB::ActiveConnectionHandshake(m_config));
        const SmartPtr<net::IChannel> channel(m_factory->openChannel(
            m_reactor, ("tcp://127.0.0.1:" + std::to_string(portOf(server)) + "/svc").c_str(), handshake, nullptr));
        const SmartPtr<handshaketest::RecordingFactory> factory(new handshaketest::RecordingFactory);
        const ResourceResult result =
            handshake->negotiateConnection(channel, factory, "/svc", {"binary", "json"}, 5000);
        CPPUNIT_ASSERT_EQUAL(int32_t(0), result.code);
        CPPUNIT_ASSERT_EQUAL(std::string("json"), result.text);
        CPPUNIT_ASSERT(channel->getChannelHandler() == static_cast<net::IChannelHandler*>(factory->made().get()));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return resolver->factory->calls().size() == 1; }));
        CPPUNIT_ASSERT(resolver->factory->calls()[0].passive);
        CPPUNIT_ASSERT_EQUAL(std::string("/svc"), resolver->factory->calls()[0].name);

        channel->close();
    }

    void testHandshakeHandsOverToPacketConnectionsThatCarryACall()
    {
        roadtest::Side serverSide;
        roadtest::Side clientSide;
        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        serverSide.registry->Register(servant.get(), __FILE__, __LINE__);
        const SmartPtr<PacketConnectionFactory> serverFactory(new PacketConnectionFactory(serverSide));
        const SmartPtr<PacketConnectionFactory> clientFactory(new PacketConnectionFactory(clientSide));
        const SmartPtr<ZERB::ConnectionHandshakeThread> thread(new ZERB::ConnectionHandshakeThread(
            SmartPtr<AcceptingResolver>(new AcceptingResolver(serverFactory)), 15000));
        thread->startProcessing();
        const SmartPtr<Acceptor> acceptor(new Acceptor(
            [&](net::IChannel* channel) { return new ZERB::PassiveConnectionHandshake(channel, thread); }));
        const SmartPtr<net::IChannelServer> server(
            m_factory->startChannelServer(m_reactor, "tcp://127.0.0.1:0", acceptor, nullptr));

        const SmartPtr<ZERB::ActiveConnectionHandshake> handshake(new ZERB::ActiveConnectionHandshake(m_config));
        const SmartPtr<net::IChannel> channel(m_factory->openChannel(
            m_reactor, ("tcp://127.0.0.1:" + std::to_string(portOf(server))).c_str(), handshake, nullptr));
        const ResourceResult result =
            handshake->negotiateConnection(channel, clientFactory, "", {"binary", "json"}, 5000);
        CPPUNIT_ASSERT_EQUAL(int32_t(0), result.code);
        CPPUNIT_ASSERT_EQUAL(size_t(1), clientFactory->connections().size());
        const SmartPtr<ZERB::Connection> connection = clientFactory->connections()[0];
        CPPUNIT_ASSERT(channel->getChannelHandler() == static_cast<net::IChannelHandler*>(connection.get()));

        // The first call follows the handshake at once; the server installs its connection in time.
        const SmartPtr<zerbtest::ITestEcho> echo(zerbtest::ITestEcho::narrow(
            SmartPtr<ZERB::IRemoteObject>(new ZERB::RemoteObject(servant->getLocalObjectId(), connection.get()))));
        CPPUNIT_ASSERT(echo->echo(L"after the handshake") == L"after the handshake");
        CPPUNIT_ASSERT_EQUAL(size_t(1), serverFactory->connections().size());

        connection->close(false);
        for (const SmartPtr<ZERB::Connection>& accepted : serverFactory->connections())
            accepted->close(false);
        server->close();
        thread->stopProcessing();
        serverSide.registry->Unregister(servant.get());
    }

    // A request or an answer stored by a thread of its side must leave at once, not when the reactor's
    // select wait runs out: a reactor whose wait is long shows the difference on either side.
    void testHandshakeTextsLeaveWithoutWaitingForTheReactorsWait()
    {
        using Clock = std::chrono::steady_clock;
        const int selectTimeoutMs = 4000;
        const auto promptly = std::chrono::milliseconds(selectTimeoutMs / 2);
        selftest::RunningReactor reactor;
        reactor.start(selectTimeoutMs);

        // The connecting side, against a plain listening socket: its request is stored by the caller.
        {
            uint16_t port = 0;
            const int listener = storetest::listenOnLoopback(port);
            const SmartPtr<ZERB::ActiveConnectionHandshake> handshake(new ZERB::ActiveConnectionHandshake(m_config));
            const SmartPtr<net::IChannel> channel(m_factory->openChannel(
                reactor, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), handshake, nullptr));
            const int accepted = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            CPPUNIT_ASSERT(accepted >= 0);
            timeval limit{10, 0};
            ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // The reactor is well into its wait before the request is stored.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto start = Clock::now();
            std::thread caller([&] { handshake->negotiateConnection(channel, nullptr, "/svc", {"binary"}, 10000); });
            char byte = 0;
            const bool arrived = ::recv(accepted, &byte, 1, 0) == 1;
            const auto waited = Clock::now() - start;
            ::close(accepted); // ends the negotiation
            caller.join();
            channel->close();
            CPPUNIT_ASSERT(arrived);
            CPPUNIT_ASSERT(waited < promptly);
        }

        // The accepting side: its answer is stored by the handshake thread.
        {
            AcceptingSide side(m_factory, reactor);
            Socket client(portOf(side.server));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto start = Clock::now();
            client.write(ZERB::HandshakeMessage::request("/svc", {"binary"}));
            const std::string answer = ZERB::HandshakeMessage::answer(ResourceResult(0, "binary", 0));
            const bool answered = client.read(answer.size()) == answer;
            const auto waited = Clock::now() - start;
            client.closeNow();
            CPPUNIT_ASSERT(answered);
            CPPUNIT_ASSERT(waited < promptly);
        }
        reactor.stop();
    }

    void testRelayJoinsTwoSocketsAndDeliversTheLastBytes()
    {
        m_config->setForwardBufferSize(16);
        const SmartPtr<RecordingStore> store(new RecordingStore);
        SmartPtr<net::IChannel> first;         // touched on the reactor thread only, until the test ends
        std::atomic<bool> firstArrived(false); // what the test thread may look at
        const SmartPtr<Acceptor> acceptor(new Acceptor([&](net::IChannel* channel) -> net::IChannelHandler* {
            if (!first)
            {
                first = channel;
                firstArrived = true;
                return new Waiting;
            }
            const SmartPtr<ZERB::ForwardConnection> master(
                new ZERB::ForwardConnection(store, first, channel, "/", m_config, m_reactor));
            first->setChannelHandler(master);
            first = nullptr;
            return master->getPeer().get();
        }));
        const SmartPtr<net::IChannelServer> server(
            m_factory->startChannelServer(m_reactor, "tcp://127.0.0.1:0", acceptor, nullptr));
        Socket client(portOf(server));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return firstArrived.load(); }));
        Socket target(portOf(server));

        // More than a ring holds goes each way.
        const std::string request(100, 'q');
        client.write(request);
        CPPUNIT_ASSERT_EQUAL(request, target.read(request.size()));
        target.write("answer");
        CPPUNIT_ASSERT_EQUAL(std::string("answer"), client.read(6));

        // The target says its last and leaves: the client still hears it, then its
        // end; the relay ends once the client has ended its side too.
        target.write("last words");
        target.closeNow();
        CPPUNIT_ASSERT_EQUAL(std::string("last words"), client.read(10));
        CPPUNIT_ASSERT(client.atEnd());
        client.closeNow();
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return store->removed().size() == 1; }));
        server->close();
    }

private:
    selftest::RunningReactor m_reactor;
    SmartPtr<net::IChannelFactory> m_factory;
    SmartPtr<ZERB::Config> m_config;

    // Idle, half and broken handshakes must not hold the server's descriptors: the idle ones go at
    // the deadline ("ConnectTimeout" from the accept), a broken one at once with its answer.
    void testListenServiceClosesWhatDoesNotBecomeAConnection()
    {
        using Clock = std::chrono::steady_clock;
        // Long enough that the garbage's answer comes before it on a loaded machine too.
        const int deadlineMs = 4000;
        storetest::Node server;
        server.config().setConnectTimeout(deadlineMs);
        const std::string uri = server.listen("/");
        const uint16_t port = net::URI::FromString(uri).getPort();
        const int sockets = storetest::openSocketCount();

        storetest::Node client;
        const SmartPtr<ZERB::Connection> working = client.store().obtainConnection(uri.c_str(), nullptr);
        const auto start = Clock::now();
        Socket idle(port);
        Socket half(port);
        half.write("{\"request\":{\"resource\":\"\",\"enc");
        Socket broken(port);
        broken.write("{\"request\": nope}");
        // The default resolver accepts only the empty resource, which is what it would see here.
        Socket nul(port);
        nul.write("{\"request\":{\"resource\":\"\\u0000/../x\",\"encoding\":[\"binary\"]},\"zerb\":\"1.5\"}");

        const std::string parseError =
            ZERB::HandshakeMessage::answer(ResourceResult(ResourceResult::ParseError, "json parse error", 0));
        CPPUNIT_ASSERT_EQUAL(parseError, broken.read(parseError.size()));
        CPPUNIT_ASSERT(broken.atEnd());
        CPPUNIT_ASSERT(Clock::now() - start < std::chrono::milliseconds(deadlineMs));
        const std::string refused =
            ZERB::HandshakeMessage::answer(ResourceResult(ResourceResult::Rejected, "invalid resource", 400));
        CPPUNIT_ASSERT_EQUAL(refused, nul.read(refused.size()));

        CPPUNIT_ASSERT(nul.atEnd());
        for (Socket* socket : {&idle, &half})
            CPPUNIT_ASSERT(socket->closedByPeer());
        const auto waited = Clock::now() - start;
        CPPUNIT_ASSERT(waited >= std::chrono::milliseconds(deadlineMs));
        CPPUNIT_ASSERT(waited < std::chrono::milliseconds(deadlineMs + 8000));
        // The server's side of each is gone too; the working connection stays.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return storetest::openSocketCount() == sockets + 2 + 4; }));
        CPPUNIT_ASSERT(working->isOpen());
        CPPUNIT_ASSERT_EQUAL(size_t(1), server.store().getURI2ConnectionSize());
    }
};

SELFTEST_SUITE(HandshakeLoopbackTest);
