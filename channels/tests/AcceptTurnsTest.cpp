#include "socketio/AcceptTurns.h"
#include "ChannelTestDoubles.h"
#include "TestSupport.h"
#include "net/IChannel.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/SocketOptions.h"
#include "net/URI.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using channeltest::TestAcceptor;
using channeltest::waitUntil;
using Common::SmartPtr;
using socketio::AcceptTurns;

namespace {

// A connection of the turns, told apart by its port.
AcceptTurns::Waiting connection(int port)
{
    return AcceptTurns::Waiting{socketio::SocketHandle(-1),
                                net::URI::FromString("tcp://127.0.0.1:" + std::to_string(port)), nullptr};
}

int portOf(const AcceptTurns::Waiting& waiting)
{
    return waiting.peer.getPort();
}

// Hands every channel to a TestAcceptor, noting the client address of each in the order they come;
// the first accept waits until the test lets it go on, so that the listening queue holds a whole
// flood when the server next looks at it.
class HoldingAcceptor : public TestAcceptor
{
public:
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_order.push_back(net::URI::FromString(channel->getRemoteURI()).getHost());
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_released; });
        lock.unlock();
        return TestAcceptor::accept(channel);
    }
    bool waitForFirst()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return !m_order.empty(); });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    std::vector<std::string> order() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    std::vector<std::string> m_order;
};

// A connection to port on loopback from source, left to the listening queue; -1 when it failed.
int connectFrom(const char* source, int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &address.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0)
    {
        ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace

class AcceptTurnsTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(AcceptTurnsTest);
    CPPUNIT_TEST(testClientsTakeTurns);
    CPPUNIT_TEST(testRemovedConnectionLeavesItsTurn);
    CPPUNIT_TEST(testNewcomerBehindAFloodIsHandedOverNext);
    CPPUNIT_TEST_SUITE_END();

public:
    // Behind a thousand connections of one client, another client's is next but one; each client's
    // in the order they came.
    void testClientsTakeTurns()
    {
        AcceptTurns turns;
        for (int port = 1; port <= 1000; ++port)
            turns.add("flood", connection(port));
        turns.add("newcomer", connection(5000));
        turns.add("newcomer", connection(5001));
        const int expected[] = {1, 5000, 2, 5001, 3, 4};
        for (const int port : expected)
        {
            const std::optional<AcceptTurns::Waiting> next = turns.next();
            CPPUNIT_ASSERT(next);
            CPPUNIT_ASSERT_EQUAL(port, portOf(*next));
        }
        CPPUNIT_ASSERT_EQUAL(size_t(996), turns.size());
        CPPUNIT_ASSERT_EQUAL(size_t(996), turns.takeAll().size());
        CPPUNIT_ASSERT(turns.empty() && !turns.next());
    }

    // A connection whose place another client took leaves the turns; its client keeps its turn for
    // the connections it adds meanwhile, and one removed already is not found again.
    void testRemovedConnectionLeavesItsTurn()
    {
        socketio::ClientShares shares(8);
        AcceptTurns turns;
        std::vector<SmartPtr<socketio::ClientShares::Place>> places;
        for (const char* client : {"a", "a", "b"})
        {
            places.push_back(shares.admit(client).place);
            AcceptTurns::Waiting waiting = connection(int(places.size()));
            waiting.place = places.back();
            turns.add(client, std::move(waiting));
        }
        CPPUNIT_ASSERT_EQUAL(2, portOf(*turns.remove("a", places[1].get())));
        CPPUNIT_ASSERT(!turns.remove("a", places[1].get()));
        CPPUNIT_ASSERT(!turns.remove("b", places[0].get()));
        CPPUNIT_ASSERT_EQUAL(1, portOf(*turns.remove("a", places[0].get())));
        turns.add("a", connection(4));
        const int expected[] = {4, 3};
        for (const int port : expected)
            CPPUNIT_ASSERT_EQUAL(port, portOf(*turns.next()));
        CPPUNIT_ASSERT(turns.empty() && !turns.next());
    }

    // A flood of one address fills the listening queue before the server looks at it; the
    // connection of another address that came last is handed over among the first few, over
    // "tcp" and over "ws" (whose channels layer over the same accepting server).
    void testNewcomerBehindAFloodIsHandedOverNext()
    {
        const SmartPtr<net::IChannelFactory> factory = net::IChannelFactory::create(net::SocketOptions());
        for (const char* scheme : {"tcp", "ws"})
        {
            selftest::BasicRunningReactor<socketio::SelectReactor> reactor;
            reactor.start();
            const SmartPtr<HoldingAcceptor> acceptor(new HoldingAcceptor);
            const SmartPtr<net::IChannelServer> server = factory->startChannelServer(
                reactor.get(), (std::string(scheme) + "://127.0.0.1:0").c_str(), acceptor.get(), nullptr);
            const int port = net::URI::FromString(server->getLocalURI()).getPort();
            std::vector<int> clients;
            // The first waits in the acceptor, holding the reactor, while the rest queue up.
            clients.push_back(connectFrom("127.0.0.2", port));
            CPPUNIT_ASSERT_MESSAGE(scheme, acceptor->waitForFirst());
            const int flood = 200;
            for (int i = 0; i < flood; ++i)
                clients.push_back(connectFrom("127.0.0.2", port));
            clients.push_back(connectFrom("127.0.0.3", port));
            for (const int client : clients)
                CPPUNIT_ASSERT_MESSAGE(scheme, client >= 0);
            acceptor->release();
            CPPUNIT_ASSERT_MESSAGE(scheme,
                                   waitUntil([&] { return acceptor->order().size() == clients.size(); }, 20000));
            const std::vector<std::string> order = acceptor->order();
            size_t newcomer = order.size();
            for (size_t i = 0; i < order.size(); ++i)
                if (order[i] == "127.0.0.3")
                    newcomer = i;
            // First come, first served it would be the last, 201st; in turn it is the third at most
            // (the held one, the one of the flood whose turn came first, then it).
            CPPUNIT_ASSERT_MESSAGE(std::string(scheme) + ": " + std::to_string(newcomer), newcomer <= 2);
            server->close();
            acceptor->closeAll();
            for (const int client : clients)
                ::close(client);
            reactor.stop();
        }
    }
};

SELFTEST_SUITE(AcceptTurnsTest);
