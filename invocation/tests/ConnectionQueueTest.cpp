// The bound on what a packet connection queues for a peer that reads slowly or not at all, over a
// real loopback TCP pair whose far end is a plain socket the test reads (or does not read) itself.
#include "BinaryTestSupport.h"
#include "FakeCore.h"
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/ICompletionHandler.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IPacketReceiver.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/RemoteException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/core/IInternalCompletionHandler.h"
#include "ZERB/core/PacketFactory.h"
#include "ZERB/core/RemoteObject.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "zerbtest/TestEchoIds.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Common::SmartPtr;
using roadtest::LoopbackPair;
using roadtest::millisecondsSince;
using roadtest::protocolOf;
using roadtest::waitUntil;
using zerbtest::ITestEcho;

namespace {

// The far end of a server's packet connection: a blocking socket with a small receive buffer that
// reads only when the test says so, and cuts what it read into packets of either encoding.
class Peer
{
public:
    Peer(LoopbackPair& pair, bool binary) : m_binary(binary)
    {
        const size_t accepted = pair.acceptedCount();
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        CPPUNIT_ASSERT(m_socket >= 0);
        const int small = 16384;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(net::URI::FromString(pair.uri()).getPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT(::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        CPPUNIT_ASSERT(waitUntil([&] { return pair.acceptedCount() == accepted + 1; }));
        connection = pair.acceptedConnection(accepted);
    }
    ~Peer() { ::close(m_socket); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Reads at most maxBytes, waiting up to timeoutMs for the first; false at the end of the stream.
    bool read(size_t maxBytes, int timeoutMs)
    {
        pollfd ready{m_socket, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0)
            return true;
        m_buffer.resize(std::max(m_buffer.size(), maxBytes));
        const ssize_t got = ::recv(m_socket, m_buffer.data(), maxBytes, 0);
        if (got <= 0)
            return false;
        m_bytes.append(m_buffer.data(), static_cast<size_t>(got));
        cutPackets();
        return true;
    }

    // Sends what the socket takes of bytes now, without waiting; returns how much.
    size_t sendSome(const char* bytes, size_t size)
    {
        const ssize_t sent = ::send(m_socket, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent > 0 ? static_cast<size_t>(sent) : 0;
    }

    // Reads until count packets have come whole, the stream ends or 60 s have passed.
    void readPackets(size_t count)
    {
        const Common::Time start = Common::Time::Now();
        while (packets.size() < count && millisecondsSince(start) < 60000 && read(1 << 20, 100))
        {
        }
    }

    SmartPtr<ZERB::Connection> connection;
    // Each packet whole as it came: a binary one with its header, a JSON one with its line feed.
    std::vector<std::string> packets;

private:
    void cutPackets()
    {
        for (;;)
        {
            size_t length = 0;
            if (m_binary)
            {
                uint32_t header = 0;
                if (m_bytes.size() < sizeof(header))
                    return;
                std::memcpy(&header, m_bytes.data(), sizeof(header));
                length = header;
            }
            else
            {
                length = m_bytes.find('\n') + 1;
            }
            if (length == 0 || length > m_bytes.size())
                return;
            packets.push_back(m_bytes.substr(0, length));
            m_bytes.erase(0, length);
        }
    }

    const bool m_binary;
    int m_socket = -1;
    std::string m_bytes;
    std::vector<char> m_buffer;
};

// A packet of the connection's encoding holding one text of size copies of letter.
ZERB::PacketPtr textPacket(LoopbackPair& pair, ZERB::Connection* connection, char letter, size_t size)
{
    static char const* names[] = {"text"};
    ZERB::PacketPtr packet(pair.server.protocol->createOutPacket(connection));
    ZERB::IPacketInserter& inserter = packet->getPacketInserter();
    inserter.enterScope(names);
    inserter.insertString(0, std::string(size, letter));
    inserter.leaveScope();
    return packet;
}

// A call made by hand whose answer never comes.
class NoAnswer : public ZERB::ICompletionHandler
{
public:
    void complete(ZERB::IPacketExtractor&) override { CPPUNIT_FAIL("answered"); }
};

// Lets a request made by hand be two-way; its answer is read off the wire by the test.
class Unanswered : public ZERB::IInternalCompletionHandler
{
public:
    void complete(ZERB::RemoteInvocationContext*) override {}
    void userError(int const&, wchar_t const*) override {}
    void abandoned() override {}
};

// The heap's bytes in use, as the process's allocator counts them; 0 under an allocator of its own
// (a sanitizer's), which leaves nothing to compare.
size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// What each of count packets of one encoding, made and finished as a connection queues them,
// holds on the heap; received: cut again from their own wire by the protocol's receiver, as a
// connection reads them. counted: what the connection counts for the last of them.
size_t heapPerPacket(LoopbackPair& pair, ZERB::Connection* connection, size_t textSize, bool received, size_t& counted)
{
    const size_t count = 2000;
    std::vector<ZERB::PacketPtr> packets;
    packets.reserve(count + 1);
    const SmartPtr<ZERB::IPacketReceiver> receiver(pair.server.protocol->createPacketReceiver(connection));
    // The first one makes what every later one shares (a pool's first buffers, converters).
    size_t before = 0;
    for (size_t i = 0; i <= count; ++i)
    {
        if (i == 1)
            before = heapInUse();
        ZERB::PacketPtr packet = textPacket(pair, connection, 'p', textSize);
        packet->finish();
        if (received)
        {
            binarytest::TakeStream wire;
            while (!packet->commit(&wire))
            {
            }
            packet.reset();
            binarytest::FeedStream stream;
            stream.feed(wire.bytes);
            ZERB::IPacket* cut = nullptr;
            bool complete = false;
            while (!complete && stream.left() > 0)
                complete = receiver->receiveData(&stream, cut);
            packet.reset(cut);
            CPPUNIT_ASSERT(complete);
            packet->finish();
        }
        packets.push_back(std::move(packet));
    }
    const size_t after = heapInUse();
    counted = ZERB::Connection::packetCost(*packets.back());
    return after > before ? (after - before) / count : 0;
}

// Hands packets of 64 KiB to a connection whose peer reads nothing, until the queue is full.
void fillQueue(LoopbackPair& pair, ZERB::Connection& connection, size_t limit)
{
    for (int i = 0; i < 4000 && connection.queuedBytesForTesting() < limit; ++i)
        connection.enqueue(textPacket(pair, &connection, 'f', 65536), 20000);
    CPPUNIT_ASSERT(connection.queuedBytesForTesting() >= limit);
}

} // namespace

class ConnectionQueueTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ConnectionQueueTest);
    CPPUNIT_TEST(testPeerThatReadsNothingFailsTheCallAndClosesAtItsTimeOut);
    CPPUNIT_TEST(testCloseWakesEveryWaiterAtOnce);
    CPPUNIT_TEST(testSlowReaderGetsEveryPacketInOrderWithinTheBound);
    CPPUNIT_TEST(testTimedOutCallSendsItsBlockAsItWasWhenItsCallerHasMovedOn);
    CPPUNIT_TEST(testRoomGoesToWaitersInTheOrderTheyBeganToWait);
    CPPUNIT_TEST(testClientThatReadsSlowlyGetsEveryAnswerInOrder);
    CPPUNIT_TEST(testQueuedPacketCountsForTheMemoryItHolds);
    CPPUNIT_TEST(testPacketCostCoversWhatThePacketHoldsOnTheHeap);
    CPPUNIT_TEST(testThreadReadingItsTimeOutKeepsItsPlaceInLine);
    CPPUNIT_TEST_SUITE_END();

public:
    void testQueuedPacketCountsForTheMemoryItHolds()
    {
        // A small binary packet holds a whole pool buffer: counted by its length, a peer that reads
        // nothing could make a host hold hundreds of thousands of them within the bound.
        for (const bool binary : {true, false})
        {
            const std::string label = binary ? "binary" : "json";
            LoopbackPair pair(protocolOf(binary));
            Peer peer(pair, binary);
            peer.connection->setQueueLimitForTesting(4 << 20);
            fillQueue(pair, *peer.connection, 256 * 1024);
            const size_t before = peer.connection->queuedBytesForTesting();
            ZERB::PacketPtr small = textPacket(pair, peer.connection.get(), 's', 8);
            const size_t length = small->finish();
            const size_t held = small->heldBytes();
            const size_t cost = ZERB::Connection::packetCost(*small);
            peer.connection->enqueue(std::move(small), 20000);
            CPPUNIT_ASSERT_MESSAGE(label, held >= length && cost > held);
            if (binary)
                CPPUNIT_ASSERT_MESSAGE(label + " " + std::to_string(held), held >= 1024);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, before + cost, peer.connection->queuedBytesForTesting());
        }
    }

    void testPacketCostCoversWhatThePacketHoldsOnTheHeap()
    {
        // Both bounds of a connection count a packet by its cost: a small one must not count for
        // less than the heap gives it, sent or received, or a peer of many small packets makes the
        // host hold several times its bounds.
        std::string found;
        bool covered = true;
        for (const bool binary : {true, false})
            for (const bool received : {false, true})
                for (const size_t textSize : {size_t(8), size_t(4096)})
                {
                    const std::string label = std::string(binary ? "binary" : "json") +
                                              (received ? " received " : " sent ") + std::to_string(textSize);
                    LoopbackPair pair(protocolOf(binary));
                    Peer peer(pair, binary);
                    size_t counted = 0;
                    const size_t measured = heapPerPacket(pair, peer.connection.get(), textSize, received, counted);
                    found +=
                        label + ": counted " + std::to_string(counted) + ", holds " + std::to_string(measured) + "\n";
                    covered = covered && counted >= measured;
                }
        CPPUNIT_ASSERT_MESSAGE(found, covered);
    }

    void testThreadReadingItsTimeOutKeepsItsPlaceInLine()
    {
        // A thread that waits for room with the core's time-out is in line before it reads that
        // time-out: a thread that comes while it reads waits behind it, also when room comes
        // meanwhile, and the packets go out in the order their threads came.
        LoopbackPair pair;
        Peer peer(pair, true);
        const size_t limit = 256 * 1024;
        peer.connection->setQueueLimitForTesting(limit);
        fillQueue(pair, *peer.connection, limit);
        std::mutex lock;
        std::condition_variable changed;
        bool held = true;
        bool reading = false;
        std::thread::id first;
        pair.server.core->setConfigHook([&] {
            std::unique_lock<std::mutex> guard(lock);
            if (std::this_thread::get_id() != first)
                return;
            reading = true;
            changed.notify_all();
            changed.wait(guard, [&] { return !held; });
        });
        const auto release = [&] {
            {
                std::lock_guard<std::mutex> guard(lock);
                held = false;
            }
            changed.notify_all();
        };
        const size_t size = 1024;
        std::thread early([&] {
            {
                std::lock_guard<std::mutex> guard(lock);
                first = std::this_thread::get_id();
            }
            peer.connection->enqueue(textPacket(pair, peer.connection.get(), 'A', size));
        });
        std::thread late;
        bool inLine = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            inLine = changed.wait_for(guard, std::chrono::seconds(10), [&] { return reading; });
        }
        inLine = inLine && peer.connection->roomWaitersForTesting() == 1;
        if (inLine)
        {
            late = std::thread(
                [&] { peer.connection->enqueue(textPacket(pair, peer.connection.get(), 'B', size), 20000); });
            inLine = waitUntil([&] { return peer.connection->roomWaitersForTesting() == 2; }, 5000);
            // Room comes while the first still reads its time-out: it is kept for it.
            const Common::Time start = Common::Time::Now();
            while (inLine && peer.connection->queuedBytesForTesting() > 0 && millisecondsSince(start) < 30000 &&
                   peer.read(1 << 20, 10))
            {
            }
            peer.read(1 << 20, 100);
            inLine = inLine && peer.connection->roomWaitersForTesting() == 2;
        }
        release();
        early.join();
        if (late.joinable())
            late.join();
        pair.server.core->setConfigHook(nullptr);
        CPPUNIT_ASSERT(inLine);
        std::string order;
        const Common::Time start = Common::Time::Now();
        while (order.size() < 2 && millisecondsSince(start) < 30000 && peer.read(1 << 20, 100))
        {
            order.clear();
            for (const std::string& packet : peer.packets)
                for (char letter : {'A', 'B'})
                    if (packet.find(std::string(size, letter)) != std::string::npos)
                        order += letter;
        }
        CPPUNIT_ASSERT_EQUAL(std::string("AB"), order);
        CPPUNIT_ASSERT(peer.connection->isOpen());
    }

    void testPeerThatReadsNothingFailsTheCallAndClosesAtItsTimeOut()
    {
        // A two-way call waits for room up to its time-out, a one-way call up to "InvocationTimeout";
        // then the connection closes as after a transport error and the call fails as on a closed one.
        for (const bool binary : {true, false})
            for (const bool twoWay : {true, false})
            {
                const std::string label = std::string(binary ? "binary" : "json") + (twoWay ? " two-way" : " one-way");
                LoopbackPair pair(protocolOf(binary));
                pair.server.core->config().setInvocationTimeout(400);
                Peer peer(pair, binary);
                const size_t limit = 256 * 1024;
                peer.connection->setQueueLimitForTesting(limit);
                fillQueue(pair, *peer.connection, limit);
                const SmartPtr<ITestEcho> echo =
                    ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(new ZERB::RemoteObject(1, peer.connection.get())));

                selftest::LogCapture capture("ZERB.Core.Connection", log4cxx::Level::getError());
                std::string outcome = "returned";
                const Common::Time start = Common::Time::Now();
                try
                {
                    if (twoWay)
                        echo->echo(L"stuck");
                    else
                        echo->keep(std::vector<unsigned char>(16, 1));
                }
                catch (const std::exception& e)
                {
                    outcome = e.what();
                }
                const int64_t waited = millisecondsSince(start);
                CPPUNIT_ASSERT_MESSAGE(label + " " + std::to_string(waited), waited >= 380 && waited < 5000);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(twoWay ? "abandoned" : "returned"), outcome);
                CPPUNIT_ASSERT_MESSAGE(label, !peer.connection->isOpen());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(0), peer.connection->queuedBytesForTesting());
                // Written at once, or with its count within a second when the case before held it back.
                CPPUNIT_ASSERT_MESSAGE(label, waitUntil(
                                                  [&] {
                                                      return capture.count(log4cxx::Level::getError(),
                                                                           "the peer has taken no room for") == 1;
                                                  },
                                                  10000));
                // The next call fails at once.
                CPPUNIT_ASSERT_THROW_MESSAGE(label, echo->echo(L"after"), ZERB::TimeOutException);
            }
    }

    void testCloseWakesEveryWaiterAtOnce()
    {
        LoopbackPair pair;
        Peer peer(pair, true);
        const size_t limit = 256 * 1024;
        peer.connection->setQueueLimitForTesting(limit);
        fillQueue(pair, *peer.connection, limit);
        std::atomic<int> returned(0);
        std::vector<std::thread> senders;
        for (char letter : {'a', 'b', 'c'})
            senders.emplace_back([&, letter] {
                peer.connection->enqueue(textPacket(pair, peer.connection.get(), letter, 1024), 60000);
                ++returned;
            });
        // Whether or not they have begun to wait yet, none may pass the full queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int early = returned;
        const Common::Time start = Common::Time::Now();
        peer.connection->close(false);
        const bool all = waitUntil([&] { return returned == 3; }, 5000);
        const int64_t waited = millisecondsSince(start);
        for (auto& sender : senders)
            sender.join();
        CPPUNIT_ASSERT_EQUAL(0, early);
        CPPUNIT_ASSERT(all);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waited), waited < 5000);
    }

    void testSlowReaderGetsEveryPacketInOrderWithinTheBound()
    {
        for (const bool binary : {true, false})
        {
            const std::string label = binary ? "binary" : "json";
            LoopbackPair pair(protocolOf(binary));
            Peer peer(pair, binary);
            const size_t limit = 256 * 1024;
            const size_t size = 65536;
            const size_t count = 160;
            peer.connection->setQueueLimitForTesting(limit);
            std::atomic<size_t> mostQueued(0);
            std::atomic<bool> done(false);
            std::thread sender([&] {
                for (size_t i = 0; i < count; ++i)
                {
                    peer.connection->enqueue(textPacket(pair, peer.connection.get(), char('a' + i % 26), size), 20000);
                    mostQueued = std::max<size_t>(mostQueued, peer.connection->queuedBytesForTesting());
                }
                done = true;
            });
            // 16 KiB a millisecond at most: a sender that outruns the reader has to wait.
            const Common::Time start = Common::Time::Now();
            while (peer.packets.size() < count && millisecondsSince(start) < 30000 && peer.read(16384, 100))
            {
                mostQueued = std::max<size_t>(mostQueued, peer.connection->queuedBytesForTesting());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sender.join();
            CPPUNIT_ASSERT_MESSAGE(label, done);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, count, peer.packets.size());
            for (size_t i = 0; i < count; ++i)
                CPPUNIT_ASSERT_MESSAGE(label + " " + std::to_string(i),
                                       peer.packets[i].find(std::string(size, char('a' + i % 26))) !=
                                           std::string::npos);
            // Less than the limit, then one packet.
            CPPUNIT_ASSERT_MESSAGE(label + " " + std::to_string(mostQueued), mostQueued < limit + size + 1024);
            CPPUNIT_ASSERT(peer.connection->isOpen());
        }
    }

    void testTimedOutCallSendsItsBlockAsItWasWhenItsCallerHasMovedOn()
    {
        // A two-way call sends a large block from its caller's vector. Its packet waits behind
        // others for a peer that reads nothing until the call has timed out and the caller has
        // overwritten and freed the vector, its request still held: the peer must still get the
        // block as it was.
        LoopbackPair pair;
        Peer peer(pair, true);
        for (int i = 0; i < 16; ++i)
            peer.connection->enqueue(textPacket(pair, peer.connection.get(), 'f', 1 << 20));
        CPPUNIT_ASSERT(peer.connection->queuedBytesForTesting() > 0);
        const SmartPtr<ZERB::IRemoteObject> remote(new ZERB::RemoteObject(1, peer.connection.get()));
        std::string expected;
        NoAnswer handler;
        SmartPtr<ZERB::IRemoteRequest> request(
            remote->createRequest(zerbtest::TestEchoIds::Method::Info::bounce, &handler, 300));
        {
            std::vector<unsigned char> block(256 * 1024 + 5);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<unsigned char>(i * 31 + 7);
            expected.assign(block.begin(), block.end());
            ZERB::IPacketInserter& arguments = request->getPacketInserter();
            arguments.enterScope(zerbtest::TestEchoIds::Method::bounce::InArg::Names);
            arguments.insertByteSequence(0, block);
            arguments.leaveScope();
            CPPUNIT_ASSERT_THROW(request->execute(), ZERB::TimeOutException);
            std::fill(block.begin(), block.end(), 0xEE);
        }
        std::vector<std::unique_ptr<unsigned char[]>> reuse;
        for (int i = 0; i < 8; ++i)
        {
            reuse.emplace_back(new unsigned char[expected.size()]);
            std::memset(reuse.back().get(), 0xDD, expected.size());
        }
        peer.readPackets(17);
        request = nullptr;
        CPPUNIT_ASSERT_EQUAL(size_t(17), peer.packets.size());
        CPPUNIT_ASSERT(peer.packets[16].find(expected) != std::string::npos);
        CPPUNIT_ASSERT(peer.connection->isOpen());
    }

    void testRoomGoesToWaitersInTheOrderTheyBeganToWait()
    {
        // Threads that wait for room on a full queue while the peer reads steadily are served one
        // after the other, in the order they came: none loses its turn to a later one, none reaches
        // its time-out, and the steady reader is not closed on.
        LoopbackPair pair;
        Peer peer(pair, true);
        const size_t limit = 256 * 1024;
        peer.connection->setQueueLimitForTesting(limit);
        fillQueue(pair, *peer.connection, limit);
        selftest::LogCapture capture("ZERB.Core.Connection", log4cxx::Level::getError());
        const std::string letters = "ABCDEFGH";
        const size_t size = 1024;
        std::vector<std::thread> senders;
        bool waiting = true;
        for (size_t i = 0; i < letters.size() && waiting; ++i)
        {
            senders.emplace_back(
                [&, i] { peer.connection->enqueue(textPacket(pair, peer.connection.get(), letters[i], size), 20000); });
            waiting = waitUntil([&] { return peer.connection->roomWaitersForTesting() == i + 1; }, 5000);
        }
        std::string order;
        const Common::Time start = Common::Time::Now();
        while (order.size() < senders.size() && millisecondsSince(start) < 30000 && peer.read(16384, 100))
        {
            order.clear();
            for (const std::string& packet : peer.packets)
                for (char letter : letters)
                    if (packet.find(std::string(size, letter)) != std::string::npos)
                        order += letter;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& sender : senders)
            sender.join();
        CPPUNIT_ASSERT(waiting);
        CPPUNIT_ASSERT_EQUAL(letters, order);
        CPPUNIT_ASSERT(peer.connection->isOpen());
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(log4cxx::Level::getError(), "the peer has taken no room for"));
    }

    void testClientThatReadsSlowlyGetsEveryAnswerInOrder()
    {
        // A client sends two-way calls faster than it reads their answers: the answers wait for
        // room, the calls for the one dispatcher thread, and the host stops reading while they
        // wait. Every answer still comes, in the order of the calls, and the connection stays open.
        for (const bool binary : {true, false})
        {
            const std::string label = binary ? "binary" : "json";
            LoopbackPair pair(protocolOf(binary), 1);
            const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant());
            pair.server.registry->Register(servant.get(), __FILE__, __LINE__);
            Peer peer(pair, binary);
            peer.connection->setQueueLimitForTesting(128 * 1024);
            peer.connection->setHeldLimitsForTesting(64 * 1024, 8);

            // The requests as the client side's connection would write them.
            const SmartPtr<ZERB::PacketFactory> factory = ZERB::PacketFactory::of(*pair.clientConnection());
            const SmartPtr<Unanswered> handler(new Unanswered());
            const int calls = 120;
            std::vector<std::string> blocks;
            std::string requests;
            for (int i = 0; i < calls; ++i)
            {
                std::vector<unsigned char> block(16384);
                for (size_t j = 0; j < block.size(); ++j)
                    block[j] = static_cast<unsigned char>((i * 7 + j) % 251);
                blocks.emplace_back(block.begin(), block.end());
                ZERB::PacketPtr request = factory->createRequestPacket(
                    servant->getLocalObjectId(), zerbtest::TestEchoIds::Method::Info::bounce, handler.get());
                ZERB::IPacketInserter& arguments = request->getPacketInserter();
                arguments.enterScope(zerbtest::TestEchoIds::Method::bounce::InArg::Names);
                arguments.insertByteSequence(0, block);
                arguments.leaveScope();
                binarytest::TakeStream wire;
                while (!request->commit(&wire))
                {
                }
                requests.append(wire.bytes.begin(), wire.bytes.end());
            }

            // 16 KiB a millisecond at most, the requests sent as the socket takes them.
            size_t sent = 0;
            const Common::Time start = Common::Time::Now();
            while (peer.packets.size() < size_t(calls) && millisecondsSince(start) < 30000)
            {
                if (sent < requests.size())
                    sent += peer.sendSome(requests.data() + sent, requests.size() - sent);
                if (!peer.read(16384, 1))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, requests.size(), sent);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(calls), peer.packets.size());
            if (binary)
                for (int i = 0; i < calls; ++i)
                    CPPUNIT_ASSERT_MESSAGE(label + " " + std::to_string(i),
                                           peer.packets[i].find(blocks[i]) != std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(label, peer.connection->isOpen());
            pair.server.registry->Unregister(servant.get());
        }
    }
};

SELFTEST_SUITE(ConnectionQueueTest);
