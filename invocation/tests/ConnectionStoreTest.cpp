#include "ZERB/connection/ConnectionStore.h"
#include "StoreTestSupport.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/RemoteException.h"
#include "ZERB/RuntimeException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/BaseConnection.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "net/IChannelFactory.h"
#include "net/ITransportProtocol.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using Common::SmartPtr;
using storetest::bindOnLoopback;
using storetest::connectTo;
using storetest::endsWith;
using storetest::FunctionResolver;
using storetest::listenOnLoopback;
using storetest::Node;
using storetest::withPath;

namespace {

// Redirects "/<prefix><n>" to "/<prefix><n+1>" on the same service, and accepts "/ok4".
FunctionResolver* chainResolver(std::string* self)
{
    return new FunctionResolver([self](net::IChannel* channel, const std::string& resource,
                                       const std::vector<std::string>& encodings, ZERB::IResolveResult* result) {
        if (resource == "/ok4")
        {
            result->accept(channel, encodings);
            return;
        }
        const std::string prefix = resource.substr(0, resource.find_first_of("0123456789"));
        const int step = std::stoi(resource.substr(prefix.size()));
        result->rejectRedirect(channel, withPath(*self, prefix + std::to_string(step + 1)).c_str());
    });
}

// A stand-in for a secure transport: "ssl" URIs travel over plain TCP.
class PretendSecureTransport : public net::ITransportProtocol
{
public:
    explicit PretendSecureTransport(net::ITransportProtocol* tcp) : m_tcp(tcp) {}
    const char* getName() const override { return "ssl"; }
    SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                        const char* options) override
    {
        net::URI plain = net::URI::FromString(uri);
        plain.setScheme("tcp");
        return m_tcp->openChannel(reactor, plain.ToString().c_str(), handler, options);
    }
    SmartPtr<net::IChannelServer> startChannelServer(net::IReactor*, const char*, net::IChannelAcceptor*,
                                                     const char*) override
    {
        throw std::logic_error("not a server transport");
    }

private:
    const SmartPtr<net::ITransportProtocol> m_tcp;
};

// A client that speaks the handshake by hand over a socket from bindOnLoopback; closed with the
// object.
class RawClient
{
public:
    explicit RawClient(uint16_t& sourcePort) : m_fd(bindOnLoopback(sourcePort)) {}
    ~RawClient() { closeNow(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    // Connects to the endpoint, asks for resource and returns the answer read, up to the length of
    // expected.
    std::string ask(const std::string& endpoint, const std::string& resource, const std::string& expected)
    {
        connectTo(m_fd, endpoint.substr(0, endpoint.find(':')),
                  static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1))));
        const std::string request = ZERB::HandshakeMessage::request(resource, {"binary"});
        CPPUNIT_ASSERT(::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()));
        std::string answer;
        char buffer[256];
        while (answer.size() < expected.size())
        {
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, expected.size() - answer.size()), 0);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
        }
        return answer;
    }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

FunctionResolver* acceptingResolver()
{
    return new FunctionResolver([](net::IChannel* channel, const std::string&,
                                   const std::vector<std::string>& encodings,
                                   ZERB::IResolveResult* result) { result->accept(channel, encodings); });
}

} // namespace

class ConnectionStoreTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ConnectionStoreTest);
    CPPUNIT_TEST(testObtainIsCachedAndClosingRemovesBothSides);
    CPPUNIT_TEST(testUriWithoutPortWarnsAndIsNeverCached);
    CPPUNIT_TEST(testFourRedirectsAreFollowedAndTheFifthFailsWithEveryChannelClosed);
    CPPUNIT_TEST(testRedirectFromSecureSchemeToPlainIsRefused);
    CPPUNIT_TEST(testSchemeWithoutTransportFailsBeforeAnyChannel);
    CPPUNIT_TEST(testSilentPeerTimesOut);
    CPPUNIT_TEST(testPasswordsStayOutOfLogsAndErrors);
    CPPUNIT_TEST(testProtocolsAreChosenInThePeersOrderAndRegisteredOnce);
    CPPUNIT_TEST(testConcurrentConnectsToOnePeerShareOneConnection);
    CPPUNIT_TEST(testConnectsRacingShutdownEndInTime);
    CPPUNIT_TEST(testClientsSharingOneSourceAddressAndPortOnTwoEndpointsAreEachServed);
    CPPUNIT_TEST_SUITE_END();

public:
    void testObtainIsCachedAndClosingRemovesBothSides()
    {
        Node server;
        Node client;
        const std::string uri = server.listen("/");

        const SmartPtr<ZERB::Connection> first = client.store().obtainConnection(uri.c_str(), nullptr);
        CPPUNIT_ASSERT(first);
        CPPUNIT_ASSERT(first->isOpen());
        CPPUNIT_ASSERT_EQUAL(size_t(1), client.store().getURI2ConnectionSize());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return server.store().getURI2ConnectionSize() == 1; }));

        const SmartPtr<ZERB::Connection> again = client.store().obtainConnection(uri.c_str(), nullptr);
        CPPUNIT_ASSERT(again.get() == first.get());
        CPPUNIT_ASSERT_EQUAL(size_t(1), client.store().getURI2ConnectionSize());

        first->close(true);
        CPPUNIT_ASSERT_EQUAL(size_t(0), client.store().getURI2ConnectionSize());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return server.store().getURI2ConnectionSize() == 0; }, 1000));
    }

    void testUriWithoutPortWarnsAndIsNeverCached()
    {
        Node client;
        selftest::LogCapture capture("ZERB.Core.ConnectionStore");
        // Port 0 is never stored, so the lookup misses and a connection is attempted each time.
        for (int attempt = 0; attempt < 2; ++attempt)
            CPPUNIT_ASSERT_THROW(client.store().obtainConnection("tcp://127.0.0.1/", nullptr), std::exception);
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getWarn(),
                                                      "due to no port specification in 'tcp://127.0.0.1/', this "
                                                      "connection will always be created (never cached)"));
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getInfo(), "initiating connection to"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), client.store().getURI2ConnectionSize());
    }

    void testFourRedirectsAreFollowedAndTheFifthFailsWithEveryChannelClosed()
    {
        std::string self;
        const SmartPtr<FunctionResolver> resolver(chainResolver(&self));
        Node server(resolver.get());
        Node client;
        self = server.listen("/");
        const int socketsBefore = storetest::openSocketCount();

        // /ok0 -> /ok1 -> /ok2 -> /ok3 -> /ok4, which is accepted.
        const SmartPtr<ZERB::Connection> connection =
            client.store().obtainConnection(withPath(self, "/ok0").c_str(), nullptr);
        CPPUNIT_ASSERT(connection);
        CPPUNIT_ASSERT(endsWith(connection->getRemoteURI(), "/ok4"));
        CPPUNIT_ASSERT_EQUAL(size_t(5), resolver->resources().size());
        // A redirect to the connected URI takes the cached connection without a handshake there.
        CPPUNIT_ASSERT(client.store().obtainConnection(withPath(self, "/ok3").c_str(), nullptr) == connection);
        CPPUNIT_ASSERT_EQUAL(size_t(6), resolver->resources().size());
        connection->close(false);

        // /no0 ... /no4 are all redirected: the fifth redirect fails.
        try
        {
            client.store().obtainConnection(withPath(self, "/no0").c_str(), nullptr);
            CPPUNIT_FAIL("a fifth redirect was followed");
        }
        catch (const ZERB::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("maximum number of redirections exceeded"), std::string(e.what()));
        }
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return storetest::openSocketCount() == socketsBefore; }));
        CPPUNIT_ASSERT_EQUAL(size_t(0), client.store().getURI2ConnectionSize());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return server.store().getURI2ConnectionSize() == 0; }));
    }

    void testRedirectFromSecureSchemeToPlainIsRefused()
    {
        const struct
        {
            const char* from;
            const char* to;
            bool allowed;
        } rules[] = {{"tcp", "tcp", true}, {"tcp", "ssl", true},     {"ws", "tcp", true},   {"ssl", "ssl", true},
                     {"ssl", "wss", true}, {"https", "https", true}, {"ssl", "tcp", false}, {"https", "ws", false},
                     {"wss", "ws", false}, {"wss", "http", false},   {"ssl", "", false}};
        for (const auto& rule : rules)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(rule.from) + " -> " + rule.to, rule.allowed,
                                         ZERB::ConnectionStore::redirectAllowed(rule.from, rule.to));

        // Through the connecting loop: a service reached over "ssl" that redirects to "tcp".
        std::string self;
        const SmartPtr<FunctionResolver> resolver(
            new FunctionResolver([&self](net::IChannel* channel, const std::string& resource,
                                         const std::vector<std::string>& encodings, ZERB::IResolveResult* result) {
                if (resource == "/plain")
                    result->accept(channel, encodings);
                else
                    result->rejectRedirect(channel, withPath(self, "/plain").c_str());
            }));
        Node server(resolver.get());
        Node client;
        self = server.listen("/");
        const SmartPtr<net::IChannelFactory> factory = client.store().getChannelFactory();
        // The stand-in takes the place of the factory's own TLS transport.
        factory->unregisterTransportProtocol("ssl");
        factory->registerTransportProtocol(
            SmartPtr<net::ITransportProtocol>(new PretendSecureTransport(factory->getTransportProtocol("tcp"))));
        net::URI secure = net::URI::FromString(self);
        secure.setScheme("ssl");
        secure.setPath("/secret");
        try
        {
            client.store().obtainConnection(secure.ToString().c_str(), nullptr);
            CPPUNIT_FAIL("a redirect to a plain scheme was followed");
        }
        catch (const ZERB::RuntimeException& e)
        {
            const std::string message = e.what();
            CPPUNIT_ASSERT_MESSAGE(message, message.find("unable to open connection to 'ssl://") == 0);
            CPPUNIT_ASSERT_MESSAGE(message, endsWith(message, withPath(self, "/plain")));
        }
        CPPUNIT_ASSERT((std::vector<std::string>{"/secret"}) == resolver->resources());
    }

    void testSchemeWithoutTransportFailsBeforeAnyChannel()
    {
        Node client;
        const int socketsBefore = storetest::openSocketCount();
        try
        {
            client.store().obtainConnection("nosuch://127.0.0.1:1/", nullptr);
            CPPUNIT_FAIL("no transport, yet no failure");
        }
        catch (const ZERB::InvalidUseException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("transport protocol 'nosuch' not found"), std::string(e.what()));
        }
        CPPUNIT_ASSERT_EQUAL(socketsBefore, storetest::openSocketCount());
    }

    void testSilentPeerTimesOut()
    {
        // A listening socket that never answers: the connection is made, the handshake is not.
        uint16_t port = 0;
        const int listener = listenOnLoopback(port);
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port) + "/";

        Node client;
        client.config().setConnectTimeout(300);
        const auto start = std::chrono::steady_clock::now();
        try
        {
            client.store().obtainConnection(uri.c_str(), nullptr);
            CPPUNIT_FAIL("a silent peer was taken as connected");
        }
        catch (const ZERB::TimeOutException& e)
        {
            CPPUNIT_ASSERT_MESSAGE(e.what(), endsWith(e.what(), "' : timeout expired"));
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        ::close(listener);
        // The configured time-out ended the wait, not the default 15 s one: the ceiling only tells
        // the two apart, and leaves a loaded machine the bound many times over.
        CPPUNIT_ASSERT(waited >= std::chrono::milliseconds(250));
        CPPUNIT_ASSERT(waited < std::chrono::milliseconds(10000));
        CPPUNIT_ASSERT_EQUAL(size_t(0), client.store().getURI2ConnectionSize());
    }

    void testPasswordsStayOutOfLogsAndErrors()
    {
        Node client;
        selftest::LogCapture capture("ZERB");
        std::string message;
        try
        {
            // Nothing listens on port 1: the attempt fails in the channel library.
            client.store().obtainConnection("tcp://user:hunter2@127.0.0.1:1/x", "PrivatePassword=hunter2");
        }
        catch (const std::exception& e)
        {
            message = e.what();
        }
        CPPUNIT_ASSERT(!message.empty());
        CPPUNIT_ASSERT_MESSAGE(message, message.find("hunter2") == std::string::npos);
        CPPUNIT_ASSERT(capture.count("initiating connection to 'tcp://user:***@127.0.0.1:1/x'") == 1);
        CPPUNIT_ASSERT(capture.count("PrivatePassword=***") == 1);
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("hunter2"));
    }

    void testProtocolsAreChosenInThePeersOrderAndRegisteredOnce()
    {
        Node node(nullptr, {"json", "binary"});
        std::vector<std::string> names;
        node.store().getPacketProtocols(names);
        CPPUNIT_ASSERT((std::vector<std::string>{"binary", "json"}) == names);
        CPPUNIT_ASSERT_EQUAL(std::string("json"),
                             std::string(node.store().getBestPacketProtocol({"json", "binary"})->getName()));
        CPPUNIT_ASSERT_EQUAL(std::string("binary"),
                             std::string(node.store().getBestPacketProtocol({"xml", "binary"})->getName()));
        CPPUNIT_ASSERT(!node.store().getBestPacketProtocol({}));
        CPPUNIT_ASSERT(!node.store().getBestPacketProtocol({"xml"}));

        const SmartPtr<ZERB::IPacketProtocol> first = node.store().getPacketProtocol("json");
        try
        {
            node.store().registerPacketProtocol(SmartPtr<ZERB::IPacketProtocol>(new storetest::NamedProtocol("json")));
            CPPUNIT_FAIL("a second \"json\" was registered");
        }
        catch (const ZERB::InvalidUseException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("packet protocol 'json' already registered"), std::string(e.what()));
        }
        CPPUNIT_ASSERT(node.store().getPacketProtocol("json") == first);
    }

    void testConcurrentConnectsToOnePeerShareOneConnection()
    {
        // Slow decisions: every thread's request is on its way before the first answer arrives.
        Node server(new FunctionResolver([](net::IChannel* channel, const std::string&,
                                            const std::vector<std::string>& encodings, ZERB::IResolveResult* result) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            result->accept(channel, encodings);
        }));
        Node client;
        selftest::LogCapture capture("ZERB.Core.ConnectionStore", log4cxx::Level::getInfo());
        const std::string uri = server.listen("/");
        const int threads = 4;
        std::atomic<int> ready(0);
        std::vector<std::future<SmartPtr<ZERB::Connection>>> results;
        for (int i = 0; i < threads; ++i)
            results.push_back(std::async(std::launch::async, [&] {
                ++ready;
                while (ready.load() < threads)
                    std::this_thread::yield();
                return client.store().obtainConnection(uri.c_str(), nullptr);
            }));
        std::vector<SmartPtr<ZERB::Connection>> connections;
        for (auto& result : results)
        {
            CPPUNIT_ASSERT(result.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
            connections.push_back(result.get());
        }
        for (const auto& connection : connections)
        {
            CPPUNIT_ASSERT(connection);
            CPPUNIT_ASSERT(connection.get() == connections.front().get());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), client.store().getURI2ConnectionSize());
        CPPUNIT_ASSERT(capture.count(log4cxx::Level::getInfo(), "closing the surplus channel") >= 1);
        // The surplus channels end at the server too.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return server.store().getURI2ConnectionSize() == 1; }));
    }

    void testConnectsRacingShutdownEndInTime()
    {
        Node server(new FunctionResolver([](net::IChannel* channel, const std::string&,
                                            const std::vector<std::string>& encodings,
                                            ZERB::IResolveResult* result) { result->accept(channel, encodings); }));
        std::string uri = server.listen("/");
        for (int round = 0; round < 3; ++round)
        {
            std::unique_ptr<Node> client(new Node);
            // Far above the bounds below: an attempt left to its time-out would fail the test.
            client->config().setConnectTimeout(10000);
            std::atomic<bool> stop(false);
            std::vector<std::future<void>> connectors;
            for (int i = 0; i < 3; ++i)
                connectors.push_back(std::async(std::launch::async, [&, i] {
                    for (int n = 0; !stop.load() && n < 1000; ++n)
                    {
                        try
                        {
                            client->store().obtainConnection(withPath(uri, "/" + std::to_string(i)).c_str(), nullptr);
                            client->store().closeConnections(false);
                        }
                        catch (const ZERB::InvalidUseException&)
                        {
                            return; // the store has shut down
                        }
                        catch (const std::exception&)
                        {
                            // The store is closing under it.
                        }
                    }
                }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto shutdown = std::async(std::launch::async, [&] { client->store().shutdown(false); });
            CPPUNIT_ASSERT(shutdown.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
            stop = true;
            for (auto& connector : connectors)
                CPPUNIT_ASSERT(connector.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
            CPPUNIT_ASSERT_EQUAL(size_t(0), client->store().getURI2ConnectionSize());
        }
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return server.store().getURI2ConnectionSize() == 0; }));
    }

    // TCP lets one source address and port reach two listening endpoints of a core at once (the
    // connections differ in their local ends), so the store keeps an entry for each accepted
    // connection, served here or relayed to another core; a lookup by the peer's URI finds the
    // one stored first, and then the other once that one has gone.
    void testClientsSharingOneSourceAddressAndPortOnTwoEndpointsAreEachServed()
    {
        const struct
        {
            const char* resource;
            const char* keyPath; // what the stored entry's key ends in
            size_t targetConnections;
        } cases[] = {{"/local", "/local", 0}, {"/forward", "", 2}};
        const std::string result = ZERB::HandshakeMessage::answer(ZERB::ResourceResult(0, "binary", 0));
        for (const auto& c : cases)
        {
            Node target(acceptingResolver());
            const std::string targetUri = target.listen("/");
            Node gateway(
                new FunctionResolver([&](net::IChannel* channel, const std::string& resource,
                                         const std::vector<std::string>& encodings, ZERB::IResolveResult* decision) {
                    if (resource == "/forward")
                        decision->acceptRedirect(channel, encodings, targetUri.c_str(), nullptr);
                    else
                        decision->accept(channel, encodings);
                }));
            // "address:port" of each listen service.
            const std::string addresses[] = {"127.0.0.1", "127.0.0.2"};
            std::string endpoints[2];
            for (int i = 0; i < 2; ++i)
            {
                const std::string bind = "tcp://" + addresses[i] + "/";
                const net::URI local = net::URI::FromString(
                    gateway.store().getAcceptor()->startListenService(bind.c_str(), nullptr)->getLocalURI());
                endpoints[i] = addresses[i] + ":" + std::to_string(local.getPort());
            }
            uint16_t source = 0;
            RawClient first(source);
            RawClient second(source);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, result, first.ask(endpoints[0], c.resource, result));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, result, second.ask(endpoints[1], c.resource, result));
            CPPUNIT_ASSERT_MESSAGE(c.resource,
                                   selftest::waitUntil([&] { return gateway.store().getURI2ConnectionSize() == 2; }));
            CPPUNIT_ASSERT_MESSAGE(c.resource, selftest::waitUntil([&] {
                                       return target.store().getURI2ConnectionSize() == c.targetConnections;
                                   }));

            const net::URI peer = net::URI::FromString("tcp://127.0.0.1:" + std::to_string(source) + c.keyPath);
            const auto localEnd = [&]() -> std::string {
                const SmartPtr<ZERB::BaseConnection> found = gateway.store().getConnection(peer);
                CPPUNIT_ASSERT_MESSAGE(c.resource, found);
                const net::URI local = net::URI::FromString(found->getLocalURI());
                return local.getHost() + ":" + std::to_string(local.getPort());
            };
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, endpoints[0], localEnd());
            first.closeNow();
            CPPUNIT_ASSERT_MESSAGE(c.resource,
                                   selftest::waitUntil([&] { return gateway.store().getURI2ConnectionSize() == 1; }));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, endpoints[1], localEnd());
            second.closeNow();
            CPPUNIT_ASSERT_MESSAGE(c.resource,
                                   selftest::waitUntil([&] { return gateway.store().getURI2ConnectionSize() == 0; }));
        }
    }
};

SELFTEST_SUITE(ConnectionStoreTest);
