/*
 * Runs server and client nodes in one process over loopback TCP to check how listening services
 * start, name themselves, take connections and close. A test asks the server's acceptor for a
 * service, reads the real address from getLocalURI, and has the client's store connect to that
 * URI. The server registers accepted connections in its own time, so its side is polled with
 * waitUntil before exact counts are compared. The tests share no state: each builds its own nodes
 * and lets them go at the end of a scope.
 */
#include "StoreTestSupport.h"
#include "ZERB/ISkeletonObject.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/ConnectionStore.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/URI.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using Common::SmartPtr;
using storetest::Node;

namespace {

// A servant that has only an object id.
class IdOnlyServant : public ZERB::ISkeletonObject
{
public:
    // The id is taken unchecked, so 0 and negative ids can be tried as well.
    explicit IdOnlyServant(ZERB::LocalObjectId_t id) : m_id(id) {}
    void deactivate() override {}
    ZERB::ICore* getCore() const override { return nullptr; }
    ZERB::LocalObjectId_t const& getLocalObjectId() const override { return m_id; }
    char const* getActivateLogName() const override { return "IdOnlyServant"; }
    void heartbeat() override {}
    // Identity goes by address: two servants with the same id still count as different objects.
    bool refersToSameObject(ZERB::ISkeletonObject const* other) const override { return other == this; }
    bool hasValidObjectId() const override { return m_id != 0; }
    // A packet that got as far as this servant would end in a logic_error instead of passing
    // unnoticed; the tests use nothing but its id.
    void notifyPacket(ZERB::MethodId_t const&, ZERB::IPacketExtractor&) override { fail(); }
    void invokePacket(ZERB::MethodId_t const&, ZERB::IPacketExtractor&, ZERB::IPacketInserter&) override { fail(); }
    void setLocalObjectId(ZERB::LocalObjectId_t const& id, ZERB::ICore*) override { m_id = id; }
    ZERB::MethodId_t getMethodId(char const*) const override { return -1; }

private:
    [[noreturn]] static void fail() { throw std::logic_error("not served"); }
    ZERB::LocalObjectId_t m_id;
};

} // namespace

class ListenServiceTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ListenServiceTest);
    CPPUNIT_TEST(testServicesShareOneHandshakeThreadAndHoldTheAcceptorWhileOpen);
    CPPUNIT_TEST(testObject2uriNamesTheServantUnderTheLocalUri);
    CPPUNIT_TEST(testClosedServiceRefusesNewChannelsAndKeepsItsConnections);
    CPPUNIT_TEST(testServiceOnAFixedPortCanBeStartedAgainAfterShutdown);
    CPPUNIT_TEST(testCloseWhileClientsConnectReturnsInTime);
    CPPUNIT_TEST(testClientThatConnectsWhileTheServiceStartsIsServed);
    CPPUNIT_TEST_SUITE_END();

public:
    void testServicesShareOneHandshakeThreadAndHoldTheAcceptorWhileOpen()
    {
        Node server;
        const SmartPtr<ZERB::ConnectionStore>& store = server.storePtr();
        const SmartPtr<ZERB::ConnectionAcceptor> acceptor = store->getAcceptor();
        // The node's reference to the store; the store's and this test's to the acceptor.
        const int32_t base = store->getRefCnt();
        // Both baselines are read before a service exists, so the checks below compare differences
        // and don't depend on how many references a node starts with.
        const int32_t acceptorBase = acceptor->getRefCnt();

        // The URI names no port, so the system picks a free one. The number is known only after
        // the start, from getLocalURI.
        SmartPtr<ZERB::ConnectionService> first = acceptor->startListenService("tcp://127.0.0.1/", nullptr);
        // The service and the new handshake thread each hold the acceptor, which holds the store
        // while the thread runs.
        CPPUNIT_ASSERT_EQUAL(acceptorBase + 2, acceptor->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(base + 1, store->getRefCnt());
        const std::string local = first->getLocalURI();
        CPPUNIT_ASSERT_MESSAGE(local, net::URI::FromString(local).getPort() != 0);
        CPPUNIT_ASSERT(acceptor->getListenService(local.c_str()) == first);
        // A URI that no service listens on gives a null pointer, not an exception.
        CPPUNIT_ASSERT(!acceptor->getListenService("tcp:///"));
        // This pointer counts on the thread, not on the acceptor, so it doesn't disturb the
        // acceptor sums below.
        SmartPtr<ZERB::ConnectionHandshakeThread> thread = acceptor->getConnectionHandshakeThread();

        const SmartPtr<ZERB::ConnectionService> second = acceptor->startListenService("tcp://127.0.0.1/", nullptr);
        CPPUNIT_ASSERT(acceptor->getConnectionHandshakeThread() == thread);
        // First service, handshake thread and second service make three. A second thread with its
        // own reference would have made it four.
        CPPUNIT_ASSERT_EQUAL(acceptorBase + 3, acceptor->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(base + 1, store->getRefCnt());

        // Both serve, through that one thread; the accepted connections hold the store while open.
        {
            Node client;
            CPPUNIT_ASSERT(client.store().obtainConnection(first->getLocalURI(), nullptr));
            CPPUNIT_ASSERT(client.store().obtainConnection(second->getLocalURI(), nullptr));
            // Two different URIs give two connections. The client may have its end before the
            // server has registered the other, hence the wait.
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return store->getURI2ConnectionSize() == 2; }));
        }
        // The client node went out of scope just above, which ends its connections. The server
        // notices this later, so the count is polled until only the acceptor's reference is left
        // on top of the base.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return store->getRefCnt() == base + 1; }));

        second->close();
        second->close(); // a second close does nothing
        first->close();
        CPPUNIT_ASSERT(!acceptor->getListenService(local.c_str()));
        // The handshake thread keeps its references until it is stopped.
        thread = nullptr;
        // Both service objects are still alive here, so it is close(), not destruction, that gives
        // a service's reference back: from three down to the thread's one.
        CPPUNIT_ASSERT_EQUAL(acceptorBase + 1, acceptor->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(base + 1, store->getRefCnt());
        acceptor->stopListenServices(false);
        // The counts are compared without waiting, so stopListenServices must have dropped the
        // thread's references by the time it returns.
        CPPUNIT_ASSERT_EQUAL(acceptorBase, acceptor->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(base, store->getRefCnt());
    }

    // object2uri appends a question mark and the servant's id in decimal to the service's local
    // URI, so id 3 becomes the local URI followed by "?3".
    void testObject2uriNamesTheServantUnderTheLocalUri()
    {
        Node server;
        const SmartPtr<ZERB::ConnectionService> service =
            server.store().getAcceptor()->startListenService("tcp://127.0.0.1/", nullptr);
        const std::string local = service->getLocalURI();
        // The ids cover an ordinary value, zero, a negative one and the largest signed 32-bit
        // number. Zero is named like the others, although hasValidObjectId returns false for it.
        const struct
        {
            ZERB::LocalObjectId_t id;
            const char* query;
        } cases[] = {{3, "?3"}, {0, "?0"}, {-1, "?-1"}, {2147483647, "?2147483647"}};
        for (const auto& c : cases)
        {
            const SmartPtr<IdOnlyServant> servant(new IdOnlyServant(c.id));
            CPPUNIT_ASSERT_EQUAL(local + c.query, service->object2uri(servant.get()));
        }
        try
        {
            service->object2uri(nullptr);
            // CPPUNIT_FAIL throws CppUnit's own exception type, which the handler below does not
            // catch, so a missing refusal still fails the test.
            CPPUNIT_FAIL("a null servant was named");
        }
        catch (const ZERB::InvalidUseException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("ConnectionService::object2uri: argument 'skeleton' should not be null"),
                                 std::string(e.what()));
        }
    }

    // Closing a service ends the listening but leaves accepted connections alone: the open one
    // stays usable, and the client's store goes on handing it out.
    void testClosedServiceRefusesNewChannelsAndKeepsItsConnections()
    {
        Node server;
        Node client;
        const SmartPtr<ZERB::ConnectionService> service =
            server.store().getAcceptor()->startListenService("tcp://127.0.0.1/", nullptr);
        const std::string uri = service->getLocalURI();
        const SmartPtr<ZERB::Connection> connection = client.store().obtainConnection(uri.c_str(), nullptr);
        // The later check for exactly one connection doesn't wait, so the server must have
        // registered its end before the service is closed.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return server.store().getURI2ConnectionSize() == 1; }));

        service->close();
        // The added path makes a URI the client's store has no connection for. With the old URI it
        // would return the open connection, as the last check shows, and never try the closed
        // port.
        const std::string fresh = net::URI::FromString(uri).ToString() + "/fresh";
        CPPUNIT_ASSERT_THROW(client.store().obtainConnection(fresh.c_str(), nullptr), std::exception);
        CPPUNIT_ASSERT(connection->isOpen());
        CPPUNIT_ASSERT_EQUAL(size_t(1), server.store().getURI2ConnectionSize());
        CPPUNIT_ASSERT(client.store().obtainConnection(uri.c_str(), nullptr) == connection);
    }

    void testServiceOnAFixedPortCanBeStartedAgainAfterShutdown()
    {
        // A port of our own first, then the same URI again and again.
        std::string uri;
        {
            // The probe has to be gone before the first round, or it would still occupy the port
            // that the loop wants to listen on.
            Node probe;
            uri = probe.listen("/");
        }
        for (int round = 0; round < 3; ++round)
        {
            // Held by pointer so that the two nodes can be destroyed in a chosen order within the
            // round.
            std::unique_ptr<Node> server(new Node);
            std::unique_ptr<Node> client(new Node);
            const SmartPtr<ZERB::ConnectionService> service =
                server->store().getAcceptor()->startListenService(uri.c_str(), nullptr);
            CPPUNIT_ASSERT(client->store().obtainConnection(uri.c_str(), nullptr));
            service->close();
            // The server goes before the client, so its end of the connection may close first and
            // linger in TIME_WAIT on the fixed port. The next round has to be able to listen there
            // all the same.
            server.reset();
            client.reset();
        }
    }

    void testCloseWhileClientsConnectReturnsInTime()
    {
        // Whether close() meets an accept in progress is a matter of timing, so several rounds
        // raise the chance.
        for (int round = 0; round < 3; ++round)
        {
            Node server;
            const SmartPtr<ZERB::ConnectionService> service =
                server.store().getAcceptor()->startListenService("tcp://127.0.0.1/", nullptr);
            const uint16_t port = net::URI::FromString(service->getLocalURI()).getPort();
            std::atomic<bool> stop(false);
            // Plain sockets connect as fast as they can, so the reactor is often inside accept.
            auto hammer = std::async(std::launch::async, [&] {
                // The loop ends on the stop flag, at the cap, or at the first failed connect,
                // which is what happens once the port no longer listens.
                for (int n = 0; !stop.load() && n < 100000; ++n)
                {
                    // If no socket can be had, fd is -1, connect fails on it and the loop ends.
                    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    // The socket is closed right after connecting without sending a byte, so the
                    // service is handed channels whose handshake never begins.
                    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                    ::close(fd);
                    if (!connected)
                        return;
                }
            });
            // Gives the connecting thread time to get going before the service is closed.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // close() runs in a thread of its own so that the test can put a time limit on it.
            auto closing = std::async(std::launch::async, [&] { service->close(); });
            CPPUNIT_ASSERT(closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
            stop = true;
            CPPUNIT_ASSERT(hammer.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        }
    }

    // startListenService's steps with a client's whole connection pinned between the start of the
    // channel server and setChannelServer: a process that is probed and connected to as soon as it
    // listens (the gateway's hand-off) meets exactly this.
    void testClientThatConnectsWhileTheServiceStartsIsServed()
    {
        Node server;
        Node client;
        ZERB::ConnectionStore& store = server.store();
        // The service has to exist first, because startChannelServer takes it as an argument. From
        // that call on clients can connect, while the service doesn't know its channel server yet.
        const SmartPtr<ZERB::ConnectionService> service(new ZERB::ConnectionService(
            store.getAcceptor().get(), store.getAcceptor()->getConnectionHandshakeThread().get(),
            ZERB::ConnectionHandshakeThread::kIPv6PrefixLength));
        const SmartPtr<net::IChannelServer> channelServer = store.getChannelFactory()->startChannelServer(
            store.getReactor().get(), "tcp://127.0.0.1/", service.get(), nullptr);
        // Starts out non-empty, so a null connection counts as a failure too; only a connection
        // obtained clears it.
        std::string failure = "(no connection)";
        try
        {
            // The URI comes from the channel server, since the service hasn't been given it.
            // obtainConnection returns before setChannelServer runs, so the connection must come
            // about without that step.
            if (client.store().obtainConnection(channelServer->getLocalURI(), nullptr))
                failure.clear();
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        // The remaining start steps and the close are carried out even if the client failed. The
        // result is checked last, and the comparison then shows the exception's text.
        service->setChannelServer(channelServer.get());
        store.getAcceptor()->storeConnectionService(service.get());
        service->close();
        CPPUNIT_ASSERT_EQUAL(std::string(), failure);
    }
};

SELFTEST_SUITE(ListenServiceTest);
