#include "CoreHolder.h"
#include "HandshakeTestDoubles.h"
#include "PacketRoadSupport.h"
#include "StoreTestSupport.h"
#include "ZERB/IConnectionObserver.h"
#include "ZERB/connection/ActiveConnectionHandshake.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/ForwardConnection.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "ZERB/connection/HandshakeScanner.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "ZERB/core/Config.h"
#include "ZERB/core/RemoteObject.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/SocketOptions.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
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
#include <memory>
#include <mutex>
#include <regex>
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
    // A socket accepted elsewhere, whose descriptor the object takes.
    struct Accepted
    {
        int fd;
    };
    explicit Socket(Accepted accepted) : m_fd(accepted.fd)
    {
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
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
    uint16_t localPort() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    // Reads up to the end of an HTTP head (at most 4096 bytes).
    std::string readHead()
    {
        std::string head;
        while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos)
        {
            const std::string byte = read(1);
            if (byte.empty())
                break;
            head += byte;
        }
        return head;
    }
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
                                            std::string&, Common::IRefCnt*) override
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

// A client's frame (masked, with a key of zeros, so the payload goes as it is) whose header
// announces length bytes, followed by payload (all of them, or only their start).
std::string maskedFrame(unsigned char opcode, uint64_t length, const std::string& payload)
{
    std::string frame(1, static_cast<char>(opcode));
    if (length < 126)
        frame += static_cast<char>(0x80 | length);
    else
    {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((length >> shift) & 0xff);
    }
    return frame + std::string(4, '\0') + payload;
}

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
    CPPUNIT_TEST(testRelaysSpreadOverTheReactorsAndEndInOrderAtTheStop);
    CPPUNIT_TEST(testListenServiceClosesWhatDoesNotBecomeAConnection);
    CPPUNIT_TEST(testConnectionsWithoutARequestLeaveOneAccessLine);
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
            // Handed over as the factories do once the handshakes are done.
            master->handOver();
            master->getPeer()->handOver();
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

    // A store that spreads its accepted connections over two reactors hands them to each in turn,
    // and the connection each hand-off opens to its program shares its client's reactor, so that
    // one thread carries the session both ways. Its stop ends the relays of every reactor in order:
    // each client and each program reads the end of its stream, no reset.
    void testRelaysSpreadOverTheReactorsAndEndInOrderAtTheStop()
    {
        uint16_t programPort = 0;
        const int programs = storetest::listenOnLoopback(programPort);
        timeval limit{10, 0};
        ::setsockopt(programs, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string programUri = "tcp://127.0.0.1:" + std::to_string(programPort) + "/program";
        std::mutex lock;
        std::vector<SmartPtr<net::IReactor>> clientReactors; // under lock
        const SmartPtr<storetest::FunctionResolver> resolver(new storetest::FunctionResolver(
            [&](net::IChannel* channel, const std::string&, const std::vector<std::string>& encodings,
                ZERB::IResolveResult* result) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    clientReactors.push_back(channel->drivenBy());
                }
                result->acceptRedirect(channel, encodings, programUri.c_str(), nullptr);
            }));
        const SmartPtr<RelayObserver> relays(new RelayObserver);
        auto gateway = std::make_unique<storetest::Node>(resolver.get());
        gateway->config().reactor_setCount(2);
        gateway->store().setConnectionObserver(relays.get());
        const uint16_t port = net::URI::FromString(gateway->listen("/")).getPort();

        const std::string answer = ZERB::HandshakeMessage::answer(ResourceResult(0, "binary", 0));
        const std::string request = ZERB::HandshakeMessage::request("/program", {"binary"});
        std::vector<std::unique_ptr<Socket>> clients;
        std::vector<std::unique_ptr<Socket>> targets;
        for (int session = 0; session < 4; ++session)
        {
            clients.push_back(std::make_unique<Socket>(port));
            clients.back()->write(ZERB::HandshakeMessage::request("/s", {"binary"}));
            const int accepted = ::accept(programs, nullptr, nullptr);
            CPPUNIT_ASSERT(accepted >= 0);
            targets.push_back(std::make_unique<Socket>(Socket::Accepted{accepted}));
            CPPUNIT_ASSERT_EQUAL(request, targets.back()->read(request.size()));
            targets.back()->write(answer);
            CPPUNIT_ASSERT_EQUAL(answer, clients.back()->read(answer.size()));
            const std::string mark = std::to_string(session);
            targets.back()->write("from the program " + mark);
            CPPUNIT_ASSERT_EQUAL("from the program " + mark, clients.back()->read(18));
            clients.back()->write("from the client " + mark);
            CPPUNIT_ASSERT_EQUAL("from the client " + mark, targets.back()->read(17));
        }
        ::close(programs);

        {
            std::lock_guard<std::mutex> guard(lock);
            CPPUNIT_ASSERT_EQUAL(size_t(4), clientReactors.size());
            CPPUNIT_ASSERT(clientReactors[0] && clientReactors[1]);
            CPPUNIT_ASSERT(clientReactors[0].get() != clientReactors[1].get());
            CPPUNIT_ASSERT(clientReactors[2].get() == clientReactors[0].get());
            CPPUNIT_ASSERT(clientReactors[3].get() == clientReactors[1].get());
        }
        const std::vector<SmartPtr<ZERB::ForwardConnection>> masters = relays->opened();
        CPPUNIT_ASSERT_EQUAL(size_t(4), masters.size());
        for (const SmartPtr<ZERB::ForwardConnection>& master : masters)
        {
            const SmartPtr<net::IReactor> own = master->channelDrivenBy();
            CPPUNIT_ASSERT(own);
            CPPUNIT_ASSERT(own.get() == master->getPeer()->channelDrivenBy().get());
        }

        gateway.reset();
        for (size_t session = 0; session < clients.size(); ++session)
        {
            CPPUNIT_ASSERT(clients[session]->atEnd());
            CPPUNIT_ASSERT(targets[session]->atEnd());
        }
    }

private:
    // Keeps every relay a store stores (its master side).
    class RelayObserver : public ZERB::IConnectionObserver
    {
    public:
        void connectionOpened(ZERB::IConnection* connection) override
        {
            if (auto* relay = dynamic_cast<ZERB::ForwardConnection*>(connection))
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_opened.push_back(relay);
            }
        }
        std::vector<SmartPtr<ZERB::ForwardConnection>> opened() const
        {
            std::lock_guard<std::mutex> guard(m_lock);
            return m_opened;
        }

    private:
        mutable std::mutex m_lock;
        std::vector<SmartPtr<ZERB::ForwardConnection>> m_opened;
    };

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

    // Over tcp and ws, a connection that sent bytes but never a whole request ends in one access
    // line naming its peer, what ended it and the bytes it sent: its close, its deadline, or (ws) a
    // message past the handshake's limit, refused with 1009 before any of it is read, in the line
    // the same object writes over tcp; control frames before a request count toward that limit,
    // and past it the connection ends at once with the same line. One whose bytes were its WebSocket upgrade alone, or
    // half of it, says so. A connection that sent nothing writes none. No line of the WebSocket library or channel says
    // more than the access line about the refused message.
    void testConnectionsWithoutARequestLeaveOneAccessLine()
    {
        const int deadlineMs = 1500;
        zerbtest::CoreHolder core([&](ZERB::IConfig& config) { config.setConnectTimeout(deadlineMs); });
        const auto portOfService = [](ZERB::IConnectionService* service) {
            return net::URI::FromString(service->getLocalURI()).getPort();
        };
        const uint16_t tcpPort = portOfService(core->startListenService("tcp://127.0.0.1/", nullptr));
        const uint16_t wsPort = portOfService(core->startListenService("ws://127.0.0.1:0/", nullptr));
        const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
        const selftest::LogCapture warnings("", log4cxx::Level::getWarn());
        const std::string upgrade = "GET /model HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        // A WebSocket client's close (1000), the end the peer answers and the gateway reads whole.
        const std::string closeFrame = maskedFrame(0x88, 2, "\x03\xe8");
        enum class Then
        {
            Close,
            Hold,     // until the gateway closes it
            ReadClose // reads the WebSocket close frame 1009 (behind the pongs of its pings), then closes
        };
        // Empty pings, more than the handshake's limit in all.
        std::string pings;
        while (pings.size() <= ZERB::HandshakeScanner::kMaxObjectBytes + 14)
            pings += maskedFrame(0x89, 0, "");
        const std::string halfUpgrade = upgrade.substr(0, 20);
        const struct
        {
            bool ws;
            std::string sent; // over ws, the frames behind the upgrade, unless it is one
            Then then;
            const char* outcome; // a regular expression; null: no line
        } cases[] = {
            {false, "", Then::Close, nullptr},
            {false, "GET /model HTTP/1.0\r\n\r\n", Then::Close, "no whole request: the client closed after 23 bytes"},
            {false, "{\"request\"", Then::Hold, "no whole request: closed at its deadline after 10 bytes"},
            {true, closeFrame, Then::Close, "no whole request: the client closed after the WebSocket upgrade"},
            {true, maskedFrame(0x82, 5, "{\"req") + closeFrame, Then::Close,
             "no whole request: the client closed after 5 bytes"},
            {true, maskedFrame(0x82, 70000, ""), Then::ReadClose,
             "refused -6 'handshake message too large', not delivered"},
            {true, pings, Then::ReadClose, "refused -6 'handshake message too large', not delivered"},
            {true, halfUpgrade, Then::Close,
             "no whole request: the connection failed in the WebSocket upgrade after 20 bytes"},
            {true, halfUpgrade, Then::Hold,
             "no whole request: closed at its deadline in the WebSocket upgrade after 20 bytes"},
        };
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<Socket>> clients;
        std::vector<std::string> peers;
        for (const auto& c : cases)
        {
            clients.emplace_back(new Socket(c.ws ? wsPort : tcpPort));
            Socket& client = *clients.back();
            peers.push_back("from tcp://127.0.0.1:" + std::to_string(client.localPort()) + ": ");
            if (c.ws && c.sent != halfUpgrade)
            {
                client.write(upgrade);
                CPPUNIT_ASSERT_EQUAL(std::string("HTTP/1.1 101 "), client.readHead().substr(0, 13));
            }
            if (!c.sent.empty())
                client.write(c.sent);
            if (c.then == Then::ReadClose)
            {
                std::string close = client.read(2);
                while (close == std::string("\x8a\x00", 2))
                    close = client.read(2);
                close += client.read(2);
                CPPUNIT_ASSERT_EQUAL(std::string("\x88"), close.substr(0, 1));
                CPPUNIT_ASSERT_EQUAL(std::string("\x03\xf1"), close.substr(2, 2));
            }
            if (c.ws && c.then == Then::Close && c.sent != halfUpgrade)
                // The close frame's answer: the gateway has read the frames before it.
                CPPUNIT_ASSERT_EQUAL(std::string("\x88\x02\x03\xe8", 4), client.read(4));
            if (c.then != Then::Hold)
                client.closeNow();
        }
        for (size_t i = 0; i < clients.size(); ++i)
            if (cases[i].then == Then::Hold)
                CPPUNIT_ASSERT(clients[i]->closedByPeer());
        const size_t expected = 8;
        CPPUNIT_ASSERT_MESSAGE(access.lastLines(8),
                               selftest::waitUntil([&] { return access.lines().size() >= expected; }, 10000));
        // A line that should not come would come with the others: the ends were all read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<selftest::CapturedLine> lines = access.lines();
        CPPUNIT_ASSERT_EQUAL_MESSAGE(access.lastLines(8), expected, lines.size());
        for (size_t i = 0; i < clients.size(); ++i)
        {
            std::vector<std::string> own;
            for (const selftest::CapturedLine& line : lines)
                if (line.message.compare(0, peers[i].size(), peers[i]) == 0)
                    own.push_back(line.message);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(peers[i] + access.lastLines(8), size_t(cases[i].outcome ? 1 : 0), own.size());
            if (!cases[i].outcome)
                continue;
            std::smatch took;
            CPPUNIT_ASSERT_MESSAGE(
                own[0],
                std::regex_match(own[0], took, std::regex(".*: " + std::string(cases[i].outcome) + " in (\\d+) ms")));
            if (cases[i].then == Then::Hold)
                CPPUNIT_ASSERT_MESSAGE(own[0], std::stoi(took[1].str()) >= deadlineMs);
        }
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(deadlineMs + 15000));
        for (const char* logger : {"websocketpp", "trellon.websocket", "ZERB"})
            for (const selftest::CapturedLine& line : warnings.lines())
                CPPUNIT_ASSERT_MESSAGE(line.logger + ": " + line.message,
                                       line.level < log4cxx::Level::WARN_INT || line.logger.rfind(logger, 0) != 0);
    }
};

SELFTEST_SUITE(HandshakeLoopbackTest);
