// What a packet connection holds of a client that sends faster than its calls run: the calls read
// and not yet run stay within a bound, reading stops meanwhile (the client's own TCP window holds
// the rest), and once the calls run again every call is read and run, in the order it was sent.
// Over a real loopback pair of each channel kind, in both encodings.
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "JsonEncoding/PacketProtocol.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/Connection.h"
#include "selftest/SuiteRegistry.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using Common::SmartPtr;
using roadtest::EchoServant;
using roadtest::LoopbackPair;
using roadtest::millisecondsSince;
using roadtest::protocolOf;
using roadtest::waitUntil;
using zerbtest::ITestEcho;

namespace {

// A block of size bytes whose first four carry the call's number.
std::vector<unsigned char> numberedBlock(int call, size_t size)
{
    std::vector<unsigned char> block(size, static_cast<unsigned char>(call * 13));
    for (int i = 0; i < 4; ++i)
        block[i] = static_cast<unsigned char>(call >> (24 - 8 * i));
    return block;
}

int numberOf(const std::vector<unsigned char>& block)
{
    int call = 0;
    for (size_t i = 0; i < 4 && i < block.size(); ++i)
        call = call << 8 | block[i];
    return call;
}

// Whether the blocks keep took are the calls 0 to count - 1, in that order.
std::string orderOf(const std::vector<std::vector<unsigned char>>& kept, int count)
{
    if (kept.size() != static_cast<size_t>(count))
        return std::to_string(kept.size()) + " of " + std::to_string(count) + " calls ran";
    for (int i = 0; i < count; ++i)
        if (numberOf(kept[i]) != i)
            return "call " + std::to_string(numberOf(kept[i])) + " ran as number " + std::to_string(i);
    return "in order";
}

// Notes the most calls and bytes a connection held, sampled until stopped.
class HeldSampler
{
public:
    explicit HeldSampler(const SmartPtr<ZERB::Connection>& connection)
        : m_connection(connection), m_thread([this] { run(); })
    {
    }
    ~HeldSampler() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    size_t mostCalls() const { return m_mostCalls; }
    size_t mostBytes() const { return m_mostBytes; }

private:
    void run()
    {
        // Bounded by the tests' own waits, which stop it; a minute at most regardless.
        const Common::Time start = Common::Time::Now();
        while (!m_stop && millisecondsSince(start) < 60000)
        {
            m_mostCalls = std::max<size_t>(m_mostCalls, m_connection->heldCallsForTesting());
            m_mostBytes = std::max<size_t>(m_mostBytes, m_connection->heldBytesForTesting());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    SmartPtr<ZERB::Connection> m_connection;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_mostCalls{0};
    std::atomic<size_t> m_mostBytes{0};
    std::thread m_thread;
};

// Holds the servant's one dispatcher thread in a two-way sleep until released (at the latest by
// the destructor, which joins).
class TurnHolder
{
public:
    TurnHolder(const SmartPtr<ITestEcho>& echo, const SmartPtr<EchoServant>& servant)
        : m_servant(servant), m_thread([echo] {
              try
              {
                  echo->sleep(30000);
              }
              catch (const std::exception&)
              {
                  // Only its turn matters, not its answer.
              }
          })
    {
    }
    ~TurnHolder() { release(); }
    void release()
    {
        m_servant->release();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    SmartPtr<EchoServant> m_servant;
    std::thread m_thread;
};

// Times the two-way call back to the client that notify makes, and notes how it ended.
class CallbackTimer : public EchoServant
{
public:
    void notify(zerbtest::ITestEcho* callback, wchar_t const* text) override
    {
        const Common::Time start = Common::Time::Now();
        try
        {
            callback->echo(text);
            outcome = "answered";
        }
        catch (const ZERB::TimeOutException&)
        {
            outcome = "timed out";
        }
        tookMs = millisecondsSince(start);
        ended = true;
    }
    std::string outcome;
    int64_t tookMs = 0;
    std::atomic<bool> ended{false};
};

} // namespace

class ReadPauseTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ReadPauseTest);
    CPPUNIT_TEST(testFloodOfOneWayCallsStopsTheReadingAndEveryCallRunsInOrder);
    CPPUNIT_TEST(testCallBackToAClientThatIsNotReadEndsAtItsTimeOut);
    CPPUNIT_TEST_SUITE_END();

public:
    void testFloodOfOneWayCallsStopsTheReadingAndEveryCallRunsInOrder()
    {
        // The one dispatcher thread sleeps in a servant while the client sends one-way calls as
        // fast as it can; whichever bound comes first stops the reading.
        struct Case
        {
            const char* label;
            bool binary;
            const char* scheme;
            size_t bytesLimit;
            size_t callsLimit;
        };
        // A held call counts for what its packet costs, a binary one a whole pool buffer: the bytes
        // of the cases by calls leave the calls to stop the reading.
        const Case cases[] = {
            {"binary tcp, calls", true, "tcp", 8 << 20, 64},
            {"json tcp, bytes", false, "tcp", 96 * 1024, 100000},
            {"binary ws, bytes", true, "ws", 96 * 1024, 100000},
            {"json ws, calls", false, "ws", 8 << 20, 64},
        };
        const int calls = 1500;
        const size_t blockSize = 1000;
        // What one read may bring past the bound, its packets cut whole before the reading stops:
        // a JSON receiver's read is the largest, of packets of more than blockSize bytes each.
        const size_t slackCalls = JsonEncoding::PacketProtocol::receiveBufferSize / blockSize + 1;
        for (const Case& c : cases)
        {
            const std::string label = c.label;
            LoopbackPair pair(protocolOf(c.binary), 1, c.scheme);
            const SmartPtr<EchoServant> servant(new EchoServant());
            pair.server.registry->Register(servant.get(), __FILE__, __LINE__);
            const SmartPtr<ITestEcho> echo =
                ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(pair.remoteTo(servant->getLocalObjectId())));
            const SmartPtr<ZERB::Connection> host = pair.serverConnection();
            host->setHeldLimitsForTesting(c.bytesLimit, c.callsLimit);

            TurnHolder blocker(echo, servant);
            CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return servant->sleepers() == 1; }, 10000));
            HeldSampler sampler(host);
            for (int i = 0; i < calls; ++i)
                echo->keep(numberedBlock(i, blockSize));
            const bool stopped = waitUntil([&] { return !host->wantsToRead(); }, 10000);
            // The client keeps sending for a while: the bound must hold all along.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const size_t ranEarly = servant->keptBlocks().size();
            blocker.release();
            const bool allRan = waitUntil([&] { return servant->keptBlocks().size() == size_t(calls); }, 30000);
            sampler.stop();

            CPPUNIT_ASSERT_MESSAGE(label, stopped);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(0), ranEarly);
            CPPUNIT_ASSERT_MESSAGE(label + ": " + std::to_string(sampler.mostCalls()) + " calls held",
                                   sampler.mostCalls() <= std::min<size_t>(c.callsLimit, calls) + slackCalls);
            // The calls are alike: each costs what the most held cost on average.
            const size_t slackBytes = slackCalls * (sampler.mostBytes() / std::max<size_t>(1, sampler.mostCalls()));
            CPPUNIT_ASSERT_MESSAGE(label + ": " + std::to_string(sampler.mostBytes()) + " bytes held",
                                   sampler.mostBytes() <= c.bytesLimit + slackBytes);
            CPPUNIT_ASSERT_MESSAGE(label, allRan);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string("in order"), orderOf(servant->keptBlocks(), calls));
            CPPUNIT_ASSERT_MESSAGE(label, waitUntil([&] { return host->heldCallsForTesting() == 0; }, 5000));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(0), host->heldBytesForTesting());
            CPPUNIT_ASSERT_MESSAGE(label, host->wantsToRead() && host->isOpen());
            echo->heartbeat();
            pair.server.registry->Unregister(servant.get());
        }
    }

    void testCallBackToAClientThatIsNotReadEndsAtItsTimeOut()
    {
        // The host's servant calls its client back while the client's calls fill the bound: the
        // answer waits behind them in the unread stream, so the call back ends at its time-out,
        // its servant returns, and the calls behind it run in order, the connection still open.
        LoopbackPair pair(protocolOf(true), 1);
        pair.server.core->config().setInvocationTimeout(300);
        const SmartPtr<CallbackTimer> servant(new CallbackTimer());
        pair.server.registry->Register(servant.get(), __FILE__, __LINE__);
        const SmartPtr<EchoServant> callback(new EchoServant());
        pair.client.registry->Register(callback.get(), __FILE__, __LINE__);
        const SmartPtr<ITestEcho> echo =
            ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(pair.remoteTo(servant->getLocalObjectId())));
        const SmartPtr<ZERB::Connection> host = pair.serverConnection();
        host->setHeldLimitsForTesting(1 << 20, 32);

        TurnHolder blocker(echo, servant.get());
        CPPUNIT_ASSERT(waitUntil([&] { return servant->sleepers() == 1; }, 10000));
        echo->notify(callback.get(), L"back");
        const int calls = 400;
        for (int i = 0; i < calls; ++i)
            echo->keep(numberedBlock(i, 1000));
        CPPUNIT_ASSERT(waitUntil([&] { return !host->wantsToRead(); }, 10000));
        blocker.release();
        const Common::Time start = Common::Time::Now();
        CPPUNIT_ASSERT(waitUntil([&] { return servant->ended.load(); }, 10000));
        CPPUNIT_ASSERT(waitUntil([&] { return servant->keptBlocks().size() == size_t(calls); }, 30000));
        const int64_t waited = millisecondsSince(start);

        CPPUNIT_ASSERT_EQUAL(std::string("timed out"), servant->outcome);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(servant->tookMs), servant->tookMs >= 280);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waited), waited < 10000);
        CPPUNIT_ASSERT_EQUAL(std::string("in order"), orderOf(servant->keptBlocks(), calls));
        CPPUNIT_ASSERT(host->isOpen());
        callback->release();
        pair.client.registry->Unregister(callback.get());
        pair.server.registry->Unregister(servant.get());
    }
};

SELFTEST_SUITE(ReadPauseTest);
