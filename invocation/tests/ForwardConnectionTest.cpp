#include "ZERB/connection/ForwardConnection.h"
#include "HandshakeTestDoubles.h"
#include "ZERB/ISessionStart.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/ProxyConnectionFactory.h"
#include "ZERB/core/Config.h"
#include "net/IReactor.h"
#include "net/RelayRing.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using handshaketest::CollectingWriteStream;
using handshaketest::FakeChannel;
using handshaketest::RecordingStore;
using handshaketest::TextReadStream;
using ZERB::ForwardConnection;

namespace {

// A relay between a client's channel and a target's, installed on both as the
// handshakes would (the client's left to its handshake when clientHandedOver is
// false). Both channels' sockets start full (their sends would block), so what a
// side reads waits in its ring until a test lets it out.
struct Relay
{
    Relay(int bufferSize, net::IReactor* reactor = nullptr, bool clientHandedOver = true)
        : config(new ZERB::Config),
          store(new RecordingStore),
          client(new FakeChannel("tcp://127.0.0.1:8000", "tcp://127.0.0.1:60001")),
          target(new FakeChannel("tcp://127.0.0.1:60002", "tcp://127.0.0.1:9000"))
    {
        config->setForwardBufferSize(bufferSize);
        client->written.perSend = 0;
        target->written.perSend = 0;
        master = new ForwardConnection(store, client, target, "/res", config, reactor);
        slave = master->getPeer();
        slave->handOver();
        target->setChannelHandler(slave);
        if (!clientHandedOver)
            return;
        master->handOver();
        client->setChannelHandler(master);
    }
    ~Relay()
    {
        master->close(false);
        client->setChannelHandler(nullptr);
        target->setChannelHandler(nullptr);
    }

    Common::SmartPtr<ZERB::Config> config;
    Common::SmartPtr<RecordingStore> store;
    Common::SmartPtr<FakeChannel> client;
    Common::SmartPtr<FakeChannel> target;
    Common::SmartPtr<ForwardConnection> master;
    Common::SmartPtr<ForwardConnection> slave;
};

// Counts its ends, and keeps whether the last said the request's deadline had passed.
class CountedStart : public ZERB::ISessionStart
{
public:
    void endUndelivered(bool deadlinePassed) override
    {
        lateEnd = deadlinePassed;
        ++ends;
    }
    std::atomic<int> ends{0};
    std::atomic<bool> lateEnd{false};
};

std::string bytes(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

} // namespace

class ForwardConnectionTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ForwardConnectionTest);
    CPPUNIT_TEST(testFullRingStopsReadingUntilTheOtherSideTakesSome);
    CPPUNIT_TEST(testBytesThatWrapTheRingArriveInOrder);
    CPPUNIT_TEST(testReadBytesLeaveAtOnceAsFarAsTheOtherSocketTakesThem);
    CPPUNIT_TEST(testEitherSideEndingClosesBoth);
    CPPUNIT_TEST(testLastBytesBeforeAnEndArriveThenTheOtherSideCloses);
    CPPUNIT_TEST(testDeliveryThatCannotFinishEndsAfterItsBound);
    CPPUNIT_TEST(testDescriptionsAndRefusals);
    CPPUNIT_TEST(testHalfCloseIsPassedOnAndBothEndsEndTheRelay);
    CPPUNIT_TEST(testRelayNeverHandedOverEndsWithItsFactory);
    CPPUNIT_TEST(testTargetBytesAndEndsWaitForTheClientsHandOver);
    CPPUNIT_TEST_SUITE_END();

public:
    void testFullRingStopsReadingUntilTheOtherSideTakesSome()
    {
        Relay relay(8);
        TextReadStream fromClient(bytes(20), 512);
        for (int i = 0; i < 10 && relay.master->wantsToRead(); ++i)
            relay.master->onRead(&fromClient);
        CPPUNIT_ASSERT_EQUAL(size_t(8), fromClient.taken());
        CPPUNIT_ASSERT(!relay.master->wantsToRead());
        relay.master->onRead(&fromClient); // a reactor that calls anyway gets nothing read
        CPPUNIT_ASSERT_EQUAL(size_t(8), fromClient.taken());

        CPPUNIT_ASSERT(relay.slave->hasDataToWrite());
        CollectingWriteStream toTarget(3);
        relay.slave->onWrite(&toTarget);
        CPPUNIT_ASSERT_EQUAL(std::string("abc"), toTarget.taken);
        CPPUNIT_ASSERT(relay.master->wantsToRead());
        // Nothing travels the other way.
        CPPUNIT_ASSERT(!relay.master->hasDataToWrite());
    }

    void testBytesThatWrapTheRingArriveInOrder()
    {
        Relay relay(8);
        const std::string sent = bytes(100);
        TextReadStream fromClient(sent, 5);
        CollectingWriteStream toTarget(3);
        for (int round = 0; round < 1000 && toTarget.taken.size() < sent.size(); ++round)
        {
            if (relay.master->wantsToRead())
                relay.master->onRead(&fromClient);
            if (relay.slave->hasDataToWrite())
                relay.slave->onWrite(&toTarget);
        }
        CPPUNIT_ASSERT_EQUAL(sent, toTarget.taken);
        CPPUNIT_ASSERT(!relay.slave->hasDataToWrite());
    }

    void testReadBytesLeaveAtOnceAsFarAsTheOtherSocketTakesThem()
    {
        const struct
        {
            int perSend; // what the target's socket takes per send; -1: its send fails
            const char* sentAtOnce;
        } cases[] = {{1 << 20, "abcdefghij"}, {4, "abcd"}, {0, ""}, {-1, ""}};
        for (const auto& c : cases)
        {
            const std::string label = std::to_string(c.perSend);
            Relay relay(64);
            relay.target->written.perSend = c.perSend;
            TextReadStream fromClient(bytes(10), 512);
            relay.master->onRead(&fromClient);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(c.sentAtOnce), relay.target->written.taken);
            // The rest waits for the target's onWrite, in order after what left.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(c.sentAtOnce).size() < 10, relay.slave->hasDataToWrite());
            CollectingWriteStream later;
            later.perSend = c.perSend < 0 ? -1 : later.perSend;
            relay.slave->onWrite(&later);
            if (c.perSend < 0)
            {
                // The failed socket ends the relay when its own onWrite meets the failure.
                CPPUNIT_ASSERT_MESSAGE(label, !relay.master->isOpen());
                CPPUNIT_ASSERT_MESSAGE(label, relay.target->closed() && relay.client->closed());
                continue;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, bytes(10), relay.target->written.taken + later.taken);
            CPPUNIT_ASSERT_MESSAGE(label, !relay.slave->hasDataToWrite());
        }
    }

    void testEitherSideEndingClosesBoth()
    {
        enum How
        {
            CloseMaster,
            CloseSlave,
            MasterChannelEnds,
            SlaveChannelFails
        };
        for (How how : {CloseMaster, CloseSlave, MasterChannelEnds, SlaveChannelFails})
        {
            Relay relay(8);
            switch (how)
            {
            case CloseMaster:
                relay.master->close(true);
                break;
            case CloseSlave:
                relay.slave->close(false);
                break;
            case MasterChannelEnds:
                relay.client->endByPeer();
                break;
            case SlaveChannelFails:
                relay.target->endByPeer(true);
                break;
            }
            const std::string label = std::to_string(how);
            CPPUNIT_ASSERT_MESSAGE(label, !relay.master->isOpen());
            CPPUNIT_ASSERT_MESSAGE(label, !relay.slave->isOpen());
            // A channel that ended by itself is the channel layer's to close; the
            // other is closed.
            CPPUNIT_ASSERT_MESSAGE(label, relay.client->closed() == (how != MasterChannelEnds));
            CPPUNIT_ASSERT_MESSAGE(label, relay.target->closed() == (how != SlaveChannelFails));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(1), relay.store->removed().size());
            CPPUNIT_ASSERT_MESSAGE(label, relay.store->removed()[0] == relay.master.get());
            CPPUNIT_ASSERT_MESSAGE(label, !relay.master->getPeer());
            relay.master->close(false); // a second close changes nothing
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(1), relay.store->removed().size());
        }
    }

    // A relay made before its client was answered, in the factory that hands it over: once handed
    // out it is the client's, and the factory going changes nothing; a factory that goes without
    // handing it out (the answer never reached the client) ends it, the target's channel closed in
    // order and the client's left to its handshake, and ends what was started for the session,
    // saying whether the request's deadline had passed by then.
    void testRelayNeverHandedOverEndsWithItsFactory()
    {
        const struct
        {
            bool handedOut;
            bool deadlinePassed;
        } cases[] = {{true, false}, {false, false}, {false, true}};
        for (const auto& c : cases)
        {
            const bool handedOut = c.handedOut;
            const std::string label = std::string(handedOut ? "handed out" : "never handed out") +
                                      (c.deadlinePassed ? ", past the deadline" : "");
            Relay relay(8);
            const Common::SmartPtr<CountedStart> started(new CountedStart);
            {
                const Common::SmartPtr<ZERB::ProxyConnectionFactory> factory(
                    new ZERB::ProxyConnectionFactory(relay.master.get()));
                const bool deadlinePassed = c.deadlinePassed;
                factory->endWhenUndelivered(started.get(), [deadlinePassed] { return deadlinePassed; });
                if (handedOut)
                    CPPUNIT_ASSERT_MESSAGE(label, factory->createConnection(relay.client, true, "binary", "/res") ==
                                                      relay.master.get());
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, handedOut ? 0 : 1, started->ends.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.deadlinePassed, started->lateEnd.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, handedOut, relay.slave->isOpen());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, handedOut ? 0 : 1, relay.target->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, relay.target->closes.load());
            CPPUNIT_ASSERT_MESSAGE(label, !relay.client->closed());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(handedOut ? 0 : 1), relay.store->removed().size());
        }
    }

    // The target may send, end its sending or close before its client's handshake has written its
    // answer: none of it reaches the client's channel until the factory hands the relay over, and
    // then its bytes go first, in order, and its end after them.
    void testTargetBytesAndEndsWaitForTheClientsHandOver()
    {
        enum class Then
        {
            Sends,      // and stays
            EndsInput,  // a half-close
            Closes,     // holding bytes
            ClosesEmpty // having sent nothing
        };
        selftest::RunningReactor reactor;
        reactor.start();
        for (const Then then : {Then::Sends, Then::EndsInput, Then::Closes, Then::ClosesEmpty})
        {
            const std::string label = std::to_string(static_cast<int>(then));
            Relay relay(64, reactor, false);
            relay.client->written.perSend = 100;
            const std::string sent = then == Then::ClosesEmpty ? "" : "first bytes";
            TextReadStream fromTarget(sent, 512);
            if (!sent.empty())
                relay.slave->onRead(&fromTarget);
            if (then == Then::EndsInput)
                CPPUNIT_ASSERT_MESSAGE(label, relay.target->endInputByPeer());
            if (then == Then::Closes || then == Then::ClosesEmpty)
                relay.target->endByPeer();
            // Past the bound of a delivery: the wait for the hand-over has none of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(net::RelayRing::kDeliveryMilliseconds + 200));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(), relay.client->written.taken);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, relay.client->outputShutdowns.load());
            CPPUNIT_ASSERT_MESSAGE(label, !relay.client->closed());

            const Common::SmartPtr<ZERB::ProxyConnectionFactory> factory(
                new ZERB::ProxyConnectionFactory(relay.master.get()));
            CPPUNIT_ASSERT_MESSAGE(label, factory->createConnection(relay.client, true, "binary", "/res") ==
                                              relay.master.get());
            relay.client->setChannelHandler(relay.master);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, sent, relay.client->written.taken);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, then == Then::EndsInput ? 1 : 0, relay.client->outputShutdowns.load());
            const bool ended = then == Then::Closes || then == Then::ClosesEmpty;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, ended ? 1 : 0, relay.client->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 0, relay.client->closes.load());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, !ended, relay.master->isOpen());
        }
        reactor.stop();
    }

    void testLastBytesBeforeAnEndArriveThenTheOtherSideCloses()
    {
        selftest::RunningReactor reactor;
        reactor.start();
        {
            Relay relay(64, reactor);
            TextReadStream fromTarget("last words", 512);
            relay.slave->onRead(&fromTarget);
            relay.target->endByPeer(); // the target said its last and left
            CPPUNIT_ASSERT(!relay.client->closed());
            CPPUNIT_ASSERT(relay.master->hasDataToWrite());
            CollectingWriteStream toClient(4);
            for (int round = 0; round < 10 && relay.master->hasDataToWrite(); ++round)
                relay.master->onWrite(&toClient);
            CPPUNIT_ASSERT_EQUAL(std::string("last words"), toClient.taken);
            // Then the client's channel closes without dropping what it has sent.
            CPPUNIT_ASSERT_EQUAL(1, relay.client->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL(0, relay.client->closes.load());
            CPPUNIT_ASSERT(!relay.master->isOpen());
            CPPUNIT_ASSERT_EQUAL(size_t(1), relay.store->removed().size());
        }
        reactor.stop();
    }

    void testDeliveryThatCannotFinishEndsAfterItsBound()
    {
        selftest::RunningReactor reactor;
        reactor.start();
        {
            Relay relay(64, reactor);
            TextReadStream fromClient("unheard", 512);
            relay.master->onRead(&fromClient);
            relay.client->endByPeer();
            CPPUNIT_ASSERT(!relay.target->closed()); // the target's socket takes nothing
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return relay.target->closed(); }, 10000));
            CPPUNIT_ASSERT(!relay.slave->isOpen());
        }
        reactor.stop();
    }

    // A side whose peer ends its sending (a half-close) reads no more; once its last bytes have gone,
    // the other channel's output ends (its peer reads the end) while bytes still flow back. When the
    // other direction ends too, both channels close gracefully. Where the other channel cannot end
    // its output alone, the side's end is the relay's end, as for a channel that closed.
    void testHalfCloseIsPassedOnAndBothEndsEndTheRelay()
    {
        selftest::RunningReactor reactor;
        reactor.start();
        {
            Relay relay(64, reactor);
            TextReadStream fromClient("last", 512);
            relay.master->onRead(&fromClient);
            CPPUNIT_ASSERT(relay.master->onInputEnded());
            CPPUNIT_ASSERT(!relay.master->wantsToRead());
            // Its bytes go first.
            CPPUNIT_ASSERT_EQUAL(0, relay.target->outputShutdowns.load());
            relay.target->written.perSend = 100;
            relay.slave->onWrite(&relay.target->written);
            CPPUNIT_ASSERT_EQUAL(std::string("last"), relay.target->written.taken);
            CPPUNIT_ASSERT_EQUAL(1, relay.target->outputShutdowns.load());
            // The other way is open still, also after the bound of a delivery has passed.
            std::this_thread::sleep_for(std::chrono::milliseconds(net::RelayRing::kDeliveryMilliseconds + 200));
            relay.client->written.perSend = 100;
            TextReadStream fromTarget("answer", 512);
            relay.slave->onRead(&fromTarget);
            CPPUNIT_ASSERT_EQUAL(std::string("answer"), relay.client->written.taken);
            CPPUNIT_ASSERT(relay.master->isOpen());
            CPPUNIT_ASSERT_EQUAL(0, relay.client->closes + relay.client->gracefulCloses);

            CPPUNIT_ASSERT(relay.slave->onInputEnded());
            CPPUNIT_ASSERT_EQUAL(1, relay.client->outputShutdowns.load());
            CPPUNIT_ASSERT_EQUAL(1, relay.client->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL(1, relay.target->gracefulCloses.load());
            CPPUNIT_ASSERT_EQUAL(0, relay.client->closes + relay.target->closes);
            CPPUNIT_ASSERT(!relay.master->isOpen());
        }
        {
            // Bytes the other side does not take have the bound of a delivery.
            Relay unheard(64, reactor);
            TextReadStream fromClient("unheard", 512);
            unheard.master->onRead(&fromClient);
            CPPUNIT_ASSERT(unheard.master->onInputEnded());
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return unheard.target->closed(); }, 10000));
            CPPUNIT_ASSERT_EQUAL(0, unheard.target->outputShutdowns.load());
            CPPUNIT_ASSERT(!unheard.slave->isOpen());
        }
        {
            Relay plain(64, reactor);
            plain.target->halfCloses = false;
            CPPUNIT_ASSERT(!plain.master->onInputEnded());
            plain.master->onClose(); // what the channel says next
            CPPUNIT_ASSERT_EQUAL(1, plain.target->gracefulCloses.load());
            CPPUNIT_ASSERT(!plain.master->isOpen());
        }
        reactor.stop();
    }

    void testDescriptionsAndRefusals()
    {
        Relay relay(8);
        CPPUNIT_ASSERT_EQUAL(std::string("{ForwardConnection[Master], tcp://127.0.0.1:8000 <-> "
                                         "tcp://127.0.0.1:60001}"),
                             std::string(relay.master->ToString()));
        CPPUNIT_ASSERT_EQUAL(std::string("{ForwardConnection[Slave], tcp://127.0.0.1:60002 <-> "
                                         "tcp://127.0.0.1:9000}"),
                             std::string(relay.slave->ToString()));
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://127.0.0.1:60001"), std::string(relay.master->getRemoteURI()));
        CPPUNIT_ASSERT(relay.master->isOpen() && relay.slave->isOpen());
        CPPUNIT_ASSERT_THROW(relay.master->getCore(), ZERB::InternalException);

        for (int size : {0, -1})
        {
            relay.config->setForwardBufferSize(size);
            CPPUNIT_ASSERT_THROW(
                ForwardConnection(relay.store, relay.client, relay.target, "/res", relay.config, nullptr),
                ZERB::InvalidUseException);
        }
    }
};

SELFTEST_SUITE(ForwardConnectionTest);
