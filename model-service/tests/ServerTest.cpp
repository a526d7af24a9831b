// The server object: one session per lifetime, the heartbeat threshold and the host's wait.
#include "ServiceClient.h"
#include "ServiceSuites.h"
#include "q7rapilib/Server.h"
#include "q7rapilib/Session.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include "ZERB/IConfig.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"
#include "ZERB/UserException.h"

#include "Common/SmartPtr.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using Common::SmartPtr;

// A core with the server active in it, shut down at the end of the test.
struct ServedCore
{
    SmartPtr<ZERB::ICore> core;
    SmartPtr<q7rapilib::Server> server;

    ServedCore()
    {
        const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        core = ZERB::ICore::createInstance(nullptr, config.get());
        server = new q7rapilib::Server("Server", -1);
        server->onActivateServices(core.get());
    }
    ~ServedCore() { core->shutdown(false); }

    SmartPtr<RAPI::ISession> createSession()
    {
        RAPI::Status status;
        return SmartPtr<RAPI::ISession>(server->createSession("1.0", nullptr, status));
    }

    // The code of the UserException createSession raises; 0 when it creates a session.
    int refusalCode()
    {
        try
        {
            createSession();
        }
        catch (const ZERB::UserException& refusal)
        {
            return refusal.getErrorCode();
        }
        return 0;
    }

    void failHeartbeats(int count, bool expectGoingOn = true)
    {
        for (int i = 0; i < count; ++i)
            CPPUNIT_ASSERT_EQUAL(expectGoingOn, server->heartbeatFail(nullptr, nullptr));
    }
};

size_t terminations(const selftest::LogCapture& capture)
{
    return capture.count(log4cxx::Level::getTrace(), "terminate");
}

class ServerTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ServerTest);
    CPPUNIT_TEST(testOneSessionPerLifetime);
    CPPUNIT_TEST(testFourthHeartbeatFailureInARowShutsDown);
    CPPUNIT_TEST(testAwaitReturnsFalseWithoutSessionOrWhenShuttingDown);
    CPPUNIT_TEST(testLostSessionIsTerminatedByTheWaitingHost);
    CPPUNIT_TEST(testDeactivationTerminatesAnAlreadyLostSession);
    CPPUNIT_TEST(testHostWaitsForTheClientThatClosedItsSessionToLeave);
    CPPUNIT_TEST_SUITE_END();

public:
    void testOneSessionPerLifetime()
    {
        const std::pair<const char*, std::function<void(ServedCore&, RAPI::ISession&)>> endings[] = {
            {"closed by its client",
             [](ServedCore&, RAPI::ISession& session) {
                 RAPI::Status status;
                 session.close(status);
                 CPPUNIT_ASSERT_EQUAL(0, status.flags);
             }},
            {"service stopped", [](ServedCore& served, RAPI::ISession&) { served.server->onDeactivateServices(served.core.get()); }},
            {"four heartbeat failures", [](ServedCore& served, RAPI::ISession&) {
                 served.failHeartbeats(3);
                 served.failHeartbeats(1, false);
             }}};
        for (const auto& ending : endings)
        {
            ServedCore served;
            const SmartPtr<RAPI::ISession> session = served.createSession();
            CPPUNIT_ASSERT(session);
            try
            {
                served.createSession();
                CPPUNIT_FAIL("a second session was created");
            }
            catch (const ZERB::UserException& refusal)
            {
                CPPUNIT_ASSERT_EQUAL(1, refusal.getErrorCode());
                CPPUNIT_ASSERT_EQUAL(std::string("session exists"), std::string(refusal.what()));
            }
            ending.second(served, *session);
            try
            {
                served.createSession();
                CPPUNIT_FAIL(std::string("a session was created after: ") + ending.first);
            }
            catch (const ZERB::UserException& refusal)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(ending.first, 2, refusal.getErrorCode());
                CPPUNIT_ASSERT_EQUAL(std::string("server is shutting down"), std::string(refusal.what()));
            }
        }
    }

    void testFourthHeartbeatFailureInARowShutsDown()
    {
        ServedCore served;
        const SmartPtr<RAPI::ISession> session = served.createSession();
        served.failHeartbeats(3);
        served.server->heartbeatSuccess(nullptr, nullptr);
        served.failHeartbeats(3);
        CPPUNIT_ASSERT_EQUAL(1, served.refusalCode());
        served.failHeartbeats(1, false);
        CPPUNIT_ASSERT_EQUAL(2, served.refusalCode());
    }

    void testAwaitReturnsFalseWithoutSessionOrWhenShuttingDown()
    {
        selftest::LogCapture capture("q7rapilib.Server");
        ServedCore served;
        const auto start = std::chrono::steady_clock::now();
        CPPUNIT_ASSERT(!served.server->awaitSessionConnectAndDisconnect(0));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(),
            "abandoning await for Session connection due to timeout expired (0 ms)"));

        // Shutting down while a session is present: the wait gives up at once, even without limit.
        const SmartPtr<RAPI::ISession> session = served.createSession();
        served.failHeartbeats(3);
        served.failHeartbeats(1, false);
        CPPUNIT_ASSERT(!served.server->awaitSessionConnectAndDisconnect(-1));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(),
            "abandoning await for Session connection due to server being shut down"));
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
    }

    void testLostSessionIsTerminatedByTheWaitingHost()
    {
        selftest::LogCapture capture("q7rapilib.Session");
        selftest::LogCapture serverLog("q7rapilib.Server");
        ServedCore served;
        std::atomic<int> result(-1);
        std::thread host([&] { result = served.server->awaitSessionConnectAndDisconnect(-1) ? 1 : 0; });
        const SmartPtr<RAPI::ISession> session = served.createSession();
        // The client is lost only once the host waits for the session's end.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return serverLog.count("awaiting the end of the session") == 1; }));
        served.failHeartbeats(3);
        served.failHeartbeats(1, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (result == -1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (result == -1)
            served.server->onDeactivateServices(served.core.get()); // ends the wait before failing
        host.join();
        CPPUNIT_ASSERT_EQUAL(1, result.load());
        CPPUNIT_ASSERT_EQUAL(size_t(1), terminations(capture));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(), "close"));
    }

    // The answer to close leaves after the session has gone; a host that stopped its core as soon
    // as the session went could drop it. So the host waits until its client has left.
    void testHostWaitsForTheClientThatClosedItsSessionToLeave()
    {
        selftest::LogCapture serverLog("q7rapilib.Server");
        ServedCore served;
        const std::string uri =
            SmartPtr<ZERB::IConnectionService>(served.core->startListenService("tcp://127.0.0.1:0", nullptr))
                ->getLocalURI();
        std::atomic<bool> ended(false);
        std::thread host([&] {
            served.server->awaitSessionConnectAndDisconnect(-1);
            ended = true;
        });
        // A failed step must not leave the host waiting, nor its thread unjoined.
        struct EndHost
        {
            ServedCore& served;
            std::thread& host;
            const std::atomic<bool>& ended;
            ~EndHost()
            {
                if (!ended)
                    served.server->onDeactivateServices(served.core.get());
                host.join();
            }
        } endHost{served, host, ended};
        q7svctest::ServiceClient client(uri);
        const SmartPtr<RAPI::ISession> session = client.createSession(nullptr);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return serverLog.count("awaiting the end of the session") == 1; }));
        RAPI::Status status;
        session->close(status);
        CPPUNIT_ASSERT_EQUAL(0, status.flags);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool endedWhileClientStayed = ended;
        client.shutdown();
        const auto left = std::chrono::steady_clock::now();
        const bool endedOnceClientLeft = selftest::waitUntil([&] { return ended.load(); }, 10000);
        const auto waited = std::chrono::steady_clock::now() - left;
        CPPUNIT_ASSERT(!endedWhileClientStayed);
        CPPUNIT_ASSERT(endedOnceClientLeft);
        CPPUNIT_ASSERT(waited < std::chrono::seconds(1));
    }

    void testDeactivationTerminatesAnAlreadyLostSession()
    {
        selftest::LogCapture capture("q7rapilib.Session");
        ServedCore served;
        const SmartPtr<RAPI::ISession> session = served.createSession();
        served.failHeartbeats(3);
        served.failHeartbeats(1, false);
        CPPUNIT_ASSERT_EQUAL(size_t(0), terminations(capture));
        served.server->onDeactivateServices(served.core.get());
        CPPUNIT_ASSERT_EQUAL(size_t(1), terminations(capture));
        // Closed once: a later close by its client changes nothing.
        RAPI::Status status;
        session->close(status);
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(), "uninitializing VELMO"));
    }
};

} // namespace

void q7rapisvc::UnitTest::registerServerTest()
{
    selftest::registerSuite<ServerTest>("ServerTest");
}
