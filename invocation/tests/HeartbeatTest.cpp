// Heartbeat monitors: against a live servant on another core, against one that is gone, and the
// monitor thread's queue on its own.
#include "FailureText.h"
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"
#include "ZERB/IHeartbeatMonitorCallback.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/HeartbeatMonitor.h"
#include "ZERB/connection/HeartbeatMonitorThread.h"
#include "ZERB/core/Config.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

using Common::SmartPtr;
using zerbtest::failureText;

namespace {

// Counts what it is told and checks that object and extra argument are the monitor's own.
class CountingCallback : public ZERB::IHeartbeatMonitorCallback
{
public:
    // keepOnFailure becomes the answer to each failed heartbeat. The expected object is held as a
    // bare pointer and only compared, so the callback does not keep it alive.
    CountingCallback(ZERB::IObject* expectedObject, void* expectedExtra, bool keepOnFailure)
        : m_object(expectedObject), m_extra(expectedExtra), m_keep(keepOnFailure)
    {
    }
    void heartbeatSuccess(ZERB::IObject* object, void* extra) override
    {
        // The arguments are checked before the count goes up, so a test that has seen the new
        // count also sees a mismatch from the same call.
        note(object, extra);
        ++successes;
    }
    bool heartbeatFail(ZERB::IObject* object, void* extra) override
    {
        note(object, extra);
        ++failures;
        // The tests show what the answer does: false abandons the monitor, true leaves it
        // watching.
        return m_keep;
    }
    void heartbeatCancelled(ZERB::IObject* object, void* extra) override
    {
        note(object, extra);
        ++cancellations;
    }
    // The counters are atomic because heartbeats are reported on another thread while the test
    // thread polls them.
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    std::atomic<int> cancellations{0};
    std::atomic<int> wrongArguments{0};

private:
    void note(ZERB::IObject* object, void* extra)
    {
        // A mismatch is counted, not asserted: a CppUnit assertion throws, and here it would throw
        // into whoever reports the heartbeat instead of failing the test.
        if (object != m_object || extra != m_extra)
            ++wrongArguments;
    }
    ZERB::IObject* const m_object;
    void* const m_extra;
    const bool m_keep;
};

// A remote reference whose connection has closed: every request fails at once.
class ClosedRemote : public ZERB::IRemoteObject
{
public:
    // Throws instead of returning a request, so a heartbeat fails without a network and without
    // waiting for a time limit.
    ZERB::IRemoteRequest* createRequest(ZERB::MethodInfo const&, ZERB::ICompletionHandler*, int) override
    {
        throw ZERB::TimeOutException("Connection to remote object has been terminated", false);
    }
    bool RefersToSame(ZERB::IRemoteObject* other) const override { return other == this; }
    ZERB::LocalObjectId_t const& getLocalObjectId() const override { return m_id; }
    ZERB::IConnection* getConnection() const override { return nullptr; }

private:
    // getLocalObjectId returns a reference, so the id has to be a member that lives as long as the
    // object.
    const ZERB::LocalObjectId_t m_id = 7;
};

// A monitor thread of its own over a remote whose connection has closed.
struct LocalWatch
{
    // The order of these members matters: they are initialised from top to bottom, the thread is
    // built from config, and object is narrowed from remote.
    const SmartPtr<ZERB::Config> config{new ZERB::Config};
    const SmartPtr<ZERB::HeartbeatMonitorThread> thread{new ZERB::HeartbeatMonitorThread(config.get())};
    const SmartPtr<ClosedRemote> remote{new ClosedRemote};
    const SmartPtr<zerbtest::ITestEcho> object{zerbtest::ITestEcho::narrow(remote.get())};
};

// Makes a core whose heartbeats come every pollDelayMs. A test passes 30000 where it wants no
// heartbeat to fall due during its run.
SmartPtr<ZERB::ICore> makeCore(int pollDelayMs)
{
    const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setDispatcherThreads(2);
    config->setHeartbeatPollDelay(pollDelayMs);
    config->setHeartbeatInvokeTimeout(1000);
    return ZERB::ICore::createInstance(nullptr, config.get());
}

// An echo servant published on a server core and looked up from a watcher core whose heartbeats
// come every pollDelayMs. The test shuts both cores down itself.
struct WatchedEcho
{
    // Only the watcher gets the short delay; the server core keeps 30000 ms, so its own heartbeats
    // stay out of the counts.
    explicit WatchedEcho(int pollDelayMs)
        : server(makeCore(30000)), watcher(makeCore(pollDelayMs)), servant(new roadtest::EchoServant)
    {
        server->activate(servant.get(), __FILE__, __LINE__);
        ZERB::IConnectionService* service = server->startListenService("tcp://127.0.0.1/", nullptr);
        // The servant is looked up by the URI the listening service gives it, so the watcher holds
        // a remote reference to it and not the servant itself. The servant has to be active and
        // the service started before this line.
        remote = watcher->uri2object(service->object2uri(servant.get()).c_str(), nullptr);
        object = zerbtest::ITestEcho::narrow(remote.get());
    }

    const SmartPtr<ZERB::ICore> server;
    const SmartPtr<ZERB::ICore> watcher;
    const SmartPtr<roadtest::EchoServant> servant;
    // These two are not const because they can only be set in the constructor's body, once the
    // server listens.
    SmartPtr<ZERB::IRemoteObject> remote;
    SmartPtr<zerbtest::ITestEcho> object;
};

} // namespace

class HeartbeatTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(HeartbeatTest);
    CPPUNIT_TEST(testLiveServantReportsSuccessesUntilCancelled);
    CPPUNIT_TEST(testFailureAnsweredFalseAbandonsTheMonitor);
    CPPUNIT_TEST(testFailureAnsweredTrueKeepsWatching);
    CPPUNIT_TEST(testCancelBeforeTheThreadRunsReportsOnce);
    CPPUNIT_TEST(testNullArgumentsAreRefusedInOrder);
    CPPUNIT_TEST_SUITE_END();

public:
    void testLiveServantReportsSuccessesUntilCancelled()
    {
        WatchedEcho echo(150);
        // Only the address of marker matters: it is the extra argument that must come back with
        // each report.
        int marker = 0;
        // With false as the answer a single failed heartbeat would end the monitor, and the later
        // check for no failures would show it.
        const SmartPtr<CountingCallback> callback(new CountingCallback(echo.object.get(), &marker, false));

        // Taken before the monitor is added, so the measured time cannot come out shorter than the
        // real wait. The check allows 140 ms for the interval of 150.
        const auto start = std::chrono::steady_clock::now();
        const SmartPtr<ZERB::IHeartbeatMonitor> monitor(
            echo.watcher->addHeartbeatMonitor(echo.object.get(), echo.remote.get(), callback.get(), &marker));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return callback->successes >= 1; }, 2000));
        // The first heartbeat waits one interval.
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(140));
        // Three successes need the monitor to be scheduled again after a success, not just once.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return callback->successes >= 3; }, 3000));
        CPPUNIT_ASSERT(monitor->getObject().get() == echo.object.get());

        // The second cancel must report nothing more, so one cancellation is expected after two
        // calls.
        monitor->cancel();
        monitor->cancel();
        // Read without waiting: the cancellation has to be reported by the time cancel returns.
        CPPUNIT_ASSERT_EQUAL(1, callback->cancellations.load());
        CPPUNIT_ASSERT_EQUAL(0, callback->failures.load());
        CPPUNIT_ASSERT_EQUAL(0, callback->wrongArguments.load());
        // A cancelled monitor lets go of the object, the callback and the extra argument.
        CPPUNIT_ASSERT(!monitor->getObject() && !monitor->getCallback() && !monitor->getExtraArg());
        // The 400 ms that follow cover more than two intervals of 150 ms, so a monitor still being
        // served would raise the count.
        const int successes = callback->successes;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        CPPUNIT_ASSERT_EQUAL(successes, callback->successes.load());

        echo.server->deactivate(echo.servant.get());
        echo.watcher->shutdown(false);
        echo.server->shutdown(false);
    }

    void testFailureAnsweredFalseAbandonsTheMonitor()
    {
        WatchedEcho echo(150);
        const SmartPtr<CountingCallback> callback(new CountingCallback(echo.object.get(), nullptr, false));
        const SmartPtr<ZERB::IHeartbeatMonitor> monitor(
            echo.watcher->addHeartbeatMonitor(echo.object.get(), echo.remote.get(), callback.get(), nullptr));
        // Two successes come first, so the failure that follows can be put down to the servant's
        // deactivation.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return callback->successes >= 2; }, 3000));

        // The servant goes away: its next heartbeat is answered with an error.
        echo.server->deactivate(echo.servant.get());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return callback->failures == 1; }, 3000));
        ZERB::HeartbeatMonitor* concrete = dynamic_cast<ZERB::HeartbeatMonitor*>(monitor.get());
        CPPUNIT_ASSERT(concrete->isAbandoned());
        CPPUNIT_ASSERT(!monitor->getObject());
        // The failure was this monitor's last report: cancelling it now must not add a
        // cancellation, and the 400 ms wait leaves time for a second failure to show if it were
        // still watched.
        monitor->cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        CPPUNIT_ASSERT_EQUAL(1, callback->failures.load());
        CPPUNIT_ASSERT_EQUAL(0, callback->cancellations.load());

        echo.watcher->shutdown(false);
        echo.server->shutdown(false);
    }

    // Needs no second core, as the closed remote fails each heartbeat at once. The last argument
    // of addMonitor is the interval, here 50 ms.
    void testFailureAnsweredTrueKeepsWatching()
    {
        LocalWatch watch;
        const auto& thread = watch.thread;
        const auto& remote = watch.remote;
        const auto& object = watch.object;
        const SmartPtr<CountingCallback> callback(new CountingCallback(object.get(), nullptr, true));
        const SmartPtr<ZERB::HeartbeatMonitor> monitor(
            thread->addMonitor(object.get(), remote.get(), callback.get(), nullptr, 50));
        // Started twice to check that a second start does no harm to the monitoring.
        thread->startMonitoring();
        thread->startMonitoring();
        // Three failures of one monitor show that the answer true puts it back in line each time.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return callback->failures >= 3; }, 3000));
        CPPUNIT_ASSERT(!monitor->isAbandoned());
        monitor->cancel();
        CPPUNIT_ASSERT_EQUAL(1, callback->cancellations.load());
        // cancel itself has to take the monitor out of the queue; the test does not wait for the
        // thread to do it.
        CPPUNIT_ASSERT_EQUAL(size_t(0), thread->queued());
        thread->stopMonitoring(false);
    }

    // startMonitoring is never called here, so the one report can only come from cancel, on the
    // test's own thread.
    void testCancelBeforeTheThreadRunsReportsOnce()
    {
        LocalWatch watch;
        const auto& thread = watch.thread;
        const auto& remote = watch.remote;
        const auto& object = watch.object;
        int marker = 0;
        const SmartPtr<CountingCallback> callback(new CountingCallback(object.get(), &marker, false));
        // An interval of 0 makes the monitor due at once, yet it must stay queued while no thread
        // serves the queue.
        const SmartPtr<ZERB::HeartbeatMonitor> monitor(
            thread->addMonitor(object.get(), remote.get(), callback.get(), &marker, 0));
        CPPUNIT_ASSERT_EQUAL(size_t(1), thread->queued());
        monitor->cancel();
        CPPUNIT_ASSERT_EQUAL(1, callback->cancellations.load());
        CPPUNIT_ASSERT_EQUAL(0, callback->successes + callback->failures);
        CPPUNIT_ASSERT_EQUAL(0, callback->wrongArguments.load());
        CPPUNIT_ASSERT_EQUAL(size_t(0), thread->queued());
    }

    // Each call supplies one more valid argument than the call before, and the message must name
    // the first one that is null. With all of them null, the object is named.
    void testNullArgumentsAreRefusedInOrder()
    {
        const SmartPtr<ZERB::ICore> core(makeCore(30000));
        const SmartPtr<ClosedRemote> remote(new ClosedRemote);
        const SmartPtr<zerbtest::ITestEcho> object(zerbtest::ITestEcho::narrow(remote.get()));
        const SmartPtr<CountingCallback> callback(new CountingCallback(object.get(), nullptr, false));
        // Ends inside the opening quote; each expected text adds the argument's name and the
        // closing quote.
        const std::string prefix = "HeartbeatMonitorThread::addMonitor: argument '";
        CPPUNIT_ASSERT_EQUAL(prefix + "object' cannot be null",
                             failureText([&] { core->addHeartbeatMonitor(nullptr, nullptr, nullptr, nullptr); }));
        CPPUNIT_ASSERT_EQUAL(prefix + "remoteObject' cannot be null",
                             failureText([&] { core->addHeartbeatMonitor(object.get(), nullptr, nullptr, nullptr); }));
        CPPUNIT_ASSERT_EQUAL(prefix + "hmcb' cannot be null", failureText([&] {
                                 core->addHeartbeatMonitor(object.get(), remote.get(), nullptr, nullptr);
                             }));
        core->shutdown(false);
    }
};

SELFTEST_SUITE(HeartbeatTest);
