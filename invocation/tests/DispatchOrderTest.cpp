// In what order, and how many at once, the calls of one connection run: "DispatcherThreads" bounds
// the servants running at once, wherever they run, and with one thread calls run one at a time in
// the order they arrived. Over a real loopback TCP pair, where the reactor's threads that read the
// calls run them too.
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/core/RemoteObject.h"
#include "selftest/SuiteRegistry.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Common::SmartPtr;
using roadtest::LoopbackPair;
using zerbtest::ITestEcho;

namespace {

// Notes when each call of keep (the call's number in the block's first four bytes) and of echo
// (the number as the text) starts and ends, in one journal, and how many ran at once. Each call
// takes a little while, so that two calls that overlap show it.
class JournalServant : public roadtest::EchoServant
{
public:
    struct Event
    {
        int call;
        bool start;
    };

    static std::vector<unsigned char> blockOf(int call)
    {
        return {static_cast<unsigned char>(call >> 24), static_cast<unsigned char>(call >> 16),
                static_cast<unsigned char>(call >> 8), static_cast<unsigned char>(call)};
    }

    void keep(std::vector<unsigned char> const& block) override
    {
        int call = 0;
        for (size_t i = 0; i < 4 && i < block.size(); ++i)
            call = call << 8 | block[i];
        note(call);
    }

    std::wstring echo(wchar_t const* text) override
    {
        note(std::stoi(text));
        return text;
    }

    // Waits until the call numbered call has ended; false when that takes longer than timeoutMs.
    bool waitForEnd(int call, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_ended.count(call) > 0; });
    }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

    int mostAtOnce() const { return m_mostAtOnce; }

private:
    void note(int call)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back({call, true});
            m_mostAtOnce = std::max(m_mostAtOnce.load(), ++m_running);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back({call, false});
            --m_running;
            m_ended.insert(call);
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    int m_running = 0;
    std::set<int> m_ended;
    std::atomic<int> m_mostAtOnce{0};
};

// The server side runs threads dispatcher threads; one servant, reached over the client's
// connection.
struct Road
{
    explicit Road(size_t threads) : pair(roadtest::ProtocolMaker(), threads), servant(new JournalServant())
    {
        pair.server.registry->Register(servant.get(), __FILE__, __LINE__);
        echo = ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(pair.remoteTo(servant->getLocalObjectId())));
    }
    ~Road()
    {
        echo = nullptr;
        pair.server.registry->Unregister(servant.get());
    }

    // Sends pairs of calls numbered 2i and 2i + 1 back to back, then waits for both before the
    // next pair. The first of each is one-way; the second is one-way too, or two-way for every
    // other pair when twoWay is set. False when a pair does not end in time.
    bool sendPairs(int pairs, bool twoWay)
    {
        for (int i = 0; i < pairs; ++i)
        {
            echo->keep(JournalServant::blockOf(2 * i));
            if (twoWay && i % 2 == 1)
                echo->echo(std::to_wstring(2 * i + 1).c_str());
            else
                echo->keep(JournalServant::blockOf(2 * i + 1));
            if (!servant->waitForEnd(2 * i) || !servant->waitForEnd(2 * i + 1))
                return false;
        }
        return true;
    }

    LoopbackPair pair;
    SmartPtr<JournalServant> servant;
    SmartPtr<ITestEcho> echo;
};

} // namespace

class DispatchOrderTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(DispatchOrderTest);
    CPPUNIT_TEST(testOneDispatcherThreadRunsCallsOneAtATimeInArrivalOrder);
    CPPUNIT_TEST_SUITE_END();

public:
    void testOneDispatcherThreadRunsCallsOneAtATimeInArrivalOrder()
    {
        Road road(1);
        // Meanwhile another thread makes two-way calls on the same connection (numbered from
        // 100000), which must not overlap the pairs' calls either.
        std::atomic<bool> done(false);
        std::atomic<bool> otherFailed(false);
        std::thread other([&] {
            try
            {
                for (int call = 100000; call < 100300 && !done; ++call)
                    road.echo->echo(std::to_wstring(call).c_str());
            }
            catch (const std::exception&)
            {
                otherFailed = true;
            }
        });
        bool ended = false;
        try
        {
            ended = road.sendPairs(300, true);
        }
        catch (const std::exception&)
        {
        }
        done = true;
        other.join();
        CPPUNIT_ASSERT(!otherFailed);
        const std::vector<JournalServant::Event> events = road.servant->events();
        CPPUNIT_ASSERT(ended);
        // One at a time: every start is followed by the end of that same call.
        for (size_t at = 0; at + 1 < events.size(); at += 2)
        {
            const std::string where = "call " + std::to_string(events[at].call) + " at " + std::to_string(at);
            CPPUNIT_ASSERT_MESSAGE(where, events[at].start && !events[at + 1].start);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(where, events[at].call, events[at + 1].call);
        }
        CPPUNIT_ASSERT_EQUAL(1, road.servant->mostAtOnce());
        // In arrival order: the calls of the pairs ran in the order they were sent.
        int last = -1;
        for (const auto& event : events)
        {
            if (event.start && event.call < 100000)
            {
                CPPUNIT_ASSERT_EQUAL(last + 1, event.call);
                last = event.call;
            }
        }
        CPPUNIT_ASSERT_EQUAL(599, last);
    }
};

SELFTEST_SUITE(DispatchOrderTest);
