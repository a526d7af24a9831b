#include "TestSupport.h"

#include "Common/IRefCnt.h"
#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "net/IOneShotTimer.h"
#include "net/IReactor.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/SelectReactor.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <stdexcept>

using channeltest::waitUntil;
using Common::SmartPtr;

namespace {

// Stands for what a callback keeps alive (a relay side); tells when it goes.
struct Held : public Common::IRefCnt
{
    explicit Held(std::atomic<bool>& gone) : m_gone(gone) {}
    ~Held() override { m_gone = true; }

private:
    std::atomic<bool>& m_gone;
};

} // namespace

class OneShotTimerTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(OneShotTimerTest);
    CPPUNIT_TEST(testFiresOnceOnTheReactorThreadWhenDue);
    CPPUNIT_TEST(testFiresOnTimeOnAnIdleReactor);
    CPPUNIT_TEST(testCancelledTimerNeverFiresAndLetsGoAtOnce);
    CPPUNIT_TEST(testCancelWhileStartingLeavesNothingWatched);
    CPPUNIT_TEST(testThrowingCallbackIsLoggedAndTheReactorGoesOn);
    CPPUNIT_TEST(testStoppedReactorLetsGoOfAPendingTimersCallbackUncalled);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { m_reactor.start(); }

    void tearDown() override { m_reactor.stop(); }

    void testFiresOnceOnTheReactorThreadWhenDue()
    {
        std::atomic<int> calls(0);
        std::atomic<int> thread(0);
        const Common::Time created = Common::Time::Now();
        Common::Time firedAt;
        const SmartPtr<net::IOneShotTimer> timer = net::IOneShotTimer::create(80, [&] {
            firedAt = Common::Time::Now();
            thread = Common::PlatformThread::CurrentId();
            ++calls;
        });
        timer->start(m_reactor);
        CPPUNIT_ASSERT(waitUntil([&] { return calls == 1; }));
        CPPUNIT_ASSERT((firedAt - created).InMilliseconds() >= 80);
        CPPUNIT_ASSERT(thread != Common::PlatformThread::CurrentId());
        // One shot: the reactor lets the timer go.
        CPPUNIT_ASSERT(waitUntil([&] { return subscriberCount() == 0; }));
        timer->cancel();
        CPPUNIT_ASSERT_EQUAL(1, calls.load());

        // Due at once.
        std::atomic<int> immediate(0);
        const SmartPtr<net::IOneShotTimer> due = net::IOneShotTimer::create(0, [&] { ++immediate; });
        due->start(m_reactor);
        CPPUNIT_ASSERT(waitUntil([&] { return immediate == 1; }, 1000));
    }

    // The reactor sleeps until something happens, its select time-out aside: the timer is such a
    // thing.
    void testFiresOnTimeOnAnIdleReactor()
    {
        m_reactor.start(60000);
        std::atomic<bool> fired(false);
        Common::Time firedAt;
        const Common::Time created = Common::Time::Now();
        const SmartPtr<net::IOneShotTimer> timer = net::IOneShotTimer::create(300, [&] {
            firedAt = Common::Time::Now();
            fired = true;
        });
        timer->start(m_reactor);
        CPPUNIT_ASSERT(waitUntil([&] { return fired.load(); }, 30000));
        const int64_t elapsed = (firedAt - created).InMilliseconds();
        // Not before its time, and far inside the reactor's minute, which a loaded machine keeps.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(elapsed) + " ms", elapsed >= 300 && elapsed < 20000);
    }

    void testCancelledTimerNeverFiresAndLetsGoAtOnce()
    {
        std::atomic<bool> gone(false);
        std::atomic<int> calls(0);
        SmartPtr<net::IOneShotTimer> timer;
        {
            const SmartPtr<Held> held(new Held(gone));
            // Due late enough that a loaded machine cannot let it fire before the cancel.
            timer = net::IOneShotTimer::create(1000, [held, &calls] { ++calls; });
        }
        timer->start(m_reactor);
        CPPUNIT_ASSERT_EQUAL(size_t(1), subscriberCount());
        timer->cancel();
        CPPUNIT_ASSERT(gone); // the callback's captures went with the cancel
        CPPUNIT_ASSERT_EQUAL(size_t(0), subscriberCount());
        timer->cancel();
        timer->start(m_reactor); // cancelled: not registered again
        Common::PlatformThread::Sleep(1200);
        CPPUNIT_ASSERT_EQUAL(0, calls.load());
        CPPUNIT_ASSERT_EQUAL(size_t(0), subscriberCount());
    }

    // A channel arms its closing deadline under its lock and starts it after; its reactor may end
    // the connection and cancel the deadline in between. A cancel that comes while the start waits
    // for the reactor thread leaves nothing watched, instead of a timer that calls no one until due.
    void testCancelWhileStartingLeavesNothingWatched()
    {
        std::atomic<bool> busy(false);
        std::atomic<bool> release(false);
        const SmartPtr<net::IOneShotTimer> blocker = net::IOneShotTimer::create(0, [&] {
            busy = true;
            waitUntil([&] { return release.load(); }, 10000);
        });
        blocker->start(m_reactor);
        CPPUNIT_ASSERT(waitUntil([&] { return busy.load(); }));
        std::atomic<int> calls(0);
        const SmartPtr<net::IOneShotTimer> deadline = net::IOneShotTimer::create(60000, [&] { ++calls; });
        // Its registration waits for the reactor thread, which the blocker holds.
        channeltest::TestThread starting([&] { deadline->start(m_reactor); });
        Common::PlatformThread::Sleep(200);
        deadline->cancel();
        release = true;
        starting.join();
        CPPUNIT_ASSERT_EQUAL(std::string(), starting.failure());
        CPPUNIT_ASSERT(waitUntil([&] { return subscriberCount() == 0; }, 10000));
        CPPUNIT_ASSERT_EQUAL(0, calls.load());
    }

    void testThrowingCallbackIsLoggedAndTheReactorGoesOn()
    {
        selftest::LogCapture capture("trellon.net.OneShotTimer", log4cxx::Level::getError());
        const SmartPtr<net::IOneShotTimer> failing =
            net::IOneShotTimer::create(0, [] { throw std::runtime_error("relay bug"); });
        failing->start(m_reactor);
        CPPUNIT_ASSERT(waitUntil([&] { return capture.count(log4cxx::Level::getError(), "relay bug") == 1; }));
        std::atomic<int> calls(0);
        const SmartPtr<net::IOneShotTimer> next = net::IOneShotTimer::create(0, [&] { ++calls; });
        next->start(m_reactor);
        CPPUNIT_ASSERT(waitUntil([&] { return calls == 1; }));
    }

    // A channel that holds its closing timer while the timer's callback holds the channel: a
    // reactor that stops before the timer is due must not leave the two holding each other.
    void testStoppedReactorLetsGoOfAPendingTimersCallbackUncalled()
    {
        std::atomic<bool> gone(false);
        std::atomic<int> calls(0);
        SmartPtr<net::IOneShotTimer> timer;
        {
            const SmartPtr<Held> held(new Held(gone));
            timer = net::IOneShotTimer::create(60000, [held, &calls] { ++calls; });
        }
        timer->start(m_reactor);
        CPPUNIT_ASSERT_EQUAL(size_t(1), subscriberCount());
        m_reactor.stop();
        CPPUNIT_ASSERT(gone);
        CPPUNIT_ASSERT_EQUAL(0, calls.load());
        timer->cancel(); // still safe after the stop
    }

private:
    size_t subscriberCount() const { return socketio::SelectReactor::from(m_reactor)->subscriberCount(); }

    selftest::RunningReactor m_reactor;
};

SELFTEST_SUITE(OneShotTimerTest);
