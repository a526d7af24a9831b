// The server object: one session per lifetime, the heartbeat threshold and the host's wait.
#include "q7rapilib/Server.h"
#include "ServiceClient.h"
#include "ServiceSuites.h"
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

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using Common::SmartPtr;

// A core with the server active in it, shut down at the end of the test.
struct ServedCore
{
    SmartPtr<ZERB::ICore> core;
    SmartPtr<q7rapilib::Server> server;

    explicit ServedCore(int connectTimeoutMs = 15000, int unusedHostMs = q7rapilib::Server::kUnusedHostMs)
    {
        const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        config->setConnectTimeout(connectTimeoutMs);
        core = ZERB::ICore::createInstance(nullptr, config.get());
        server = new q7rapilib::Server("Server", -1, unusedHostMs);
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

using WaitEnd = q7rapilib::Server::WaitEnd;

size_t terminations(const selftest::LogCapture& capture)
{
    return capture.count(log4cxx::Level::getTrace(), "terminate");
}

// How often the thread tid of this process has gone to sleep since it began; -1 when it has ended.
long voluntarySwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// A plain TCP connection to the host and port of uri; the caller closes it.
int connectTo(const std::string& uri)
{
    const std::string hostPort = uri.substr(uri.find("://") + 3);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CPPUNIT_ASSERT(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    return socket;
}

class ServerTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ServerTest);
    CPPUNIT_TEST(testOneSessionPerLifetime);
    CPPUNIT_TEST(testFourthHeartbeatFailureInARowShutsDown);
    CPPUNIT_TEST(testAwaitReturnsFalseWithoutSessionOrWhenShuttingDown);
    CPPUNIT_TEST(testLostSessionIsTerminatedByTheWaitingHost);
    CPPUNIT_TEST(testDeactivationTerminatesAnAlreadyLostSession);
    CPPUNIT_TEST(testHostWaitEndsOnceTheCloseIsAnswered);
    CPPUNIT_TEST(testUnusedHostStopsWaiting);
    CPPUNIT_TEST(testWaitSleepsUntilItsClientLeaves);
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
            {"service stopped",
             [](ServedCore& served, RAPI::ISession&) { served.server->onDeactivateServices(served.core.get()); }},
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
        CPPUNIT_ASSERT(WaitEnd::TimedOut == served.server->awaitSessionConnectAndDisconnect(0));
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getWarn(),
                                           "abandoning await for Session connection due to timeout expired (0 ms)"));

        // Shutting down while a session is present: the wait gives up at once, even without limit.
        const SmartPtr<RAPI::ISession> session = served.createSession();
        served.failHeartbeats(3);
        served.failHeartbeats(1, false);
        CPPUNIT_ASSERT(WaitEnd::ShutDown == served.server->awaitSessionConnectAndDisconnect(-1));
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getWarn(),
                                           "abandoning await for Session connection due to server being shut down"));
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
    }

    void testLostSessionIsTerminatedByTheWaitingHost()
    {
        selftest::LogCapture capture("q7rapilib.Session");
        selftest::LogCapture serverLog("q7rapilib.Server");
        ServedCore served;
        std::atomic<int> result(-1);
        std::thread host(
            [&] { result = served.server->awaitSessionConnectAndDisconnect(-1) == WaitEnd::SessionEnded ? 1 : 0; });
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
    // as the session went could drop it. So the host waits until the answer is with the client's
    // connection, and no longer: not for a client that stays (the grace that bounds the wait is 2 s).
    void testHostWaitEndsOnceTheCloseIsAnswered()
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
        const auto answered = std::chrono::steady_clock::now();
        CPPUNIT_ASSERT_EQUAL(0, status.flags);
        const bool endedWhileClientStayed = selftest::waitUntil([&] { return ended.load(); }, 10000);
        const auto waited = std::chrono::steady_clock::now() - answered;
        client.shutdown();
        CPPUNIT_ASSERT(endedWhileClientStayed);
        CPPUNIT_ASSERT(waited < std::chrono::seconds(1));
    }

    // Whoever starts a host without using it must not leave it waiting for good. Connect time-out
    // 400 ms (a handshaken client has 800 ms to create its session), 1500 ms for a host that no
    // client completed a handshake with; a probe (connect and close, no handshake) is no client.
    void testUnusedHostStopsWaiting()
    {
        const int kConnectTimeoutMs = 400;
        const int kUnusedHostMs = 1500;
        struct Case
        {
            const char* name;
            // What a client does once the wait began; it may keep something until the case ends.
            std::function<std::shared_ptr<void>(const std::string& uri)> act;
            WaitEnd expected;
            int earliestMs; // since the wait began
            int latestMs;
        };
        const Case cases[] = {
            {"a probe only",
             [](const std::string& uri) {
                 const int probe = connectTo(uri);
                 ::close(probe);
                 return std::shared_ptr<void>();
             },
             WaitEnd::TimedOut, kUnusedHostMs - 200, kUnusedHostMs + 1500},
            {"a client that leaves after its handshake",
             [](const std::string& uri) {
                 q7svctest::ServiceClient(uri).shutdown();
                 return std::shared_ptr<void>();
             },
             WaitEnd::ClientsLeft, 0, 1000},
            {"a client that stays without a session",
             [](const std::string& uri) {
                 return std::shared_ptr<void>(std::make_shared<q7svctest::ServiceClient>(uri));
             },
             WaitEnd::TimedOut, 2 * kConnectTimeoutMs - 200, 2 * kConnectTimeoutMs + 1500},
        };
        for (const Case& c : cases)
        {
            ServedCore served(kConnectTimeoutMs, kUnusedHostMs);
            const std::string uri =
                SmartPtr<ZERB::IConnectionService>(served.core->startListenService("tcp://127.0.0.1:0", nullptr))
                    ->getLocalURI();
            std::atomic<int> ended(-1);
            const auto start = std::chrono::steady_clock::now();
            std::thread host([&] { ended = static_cast<int>(served.server->awaitSessionConnectAndDisconnect(-1)); });
            std::shared_ptr<void> kept = c.act(uri);
            const bool endedInTime = selftest::waitUntil([&] { return ended != -1; }, c.latestMs);
            const auto tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (!endedInTime)
                served.server->onDeactivateServices(served.core.get());
            host.join();
            kept.reset();
            CPPUNIT_ASSERT_MESSAGE(c.name, endedInTime);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, static_cast<int>(c.expected), ended.load());
            CPPUNIT_ASSERT_MESSAGE(std::string(c.name) + ": " + std::to_string(tookMs), tookMs >= c.earliestMs);
        }
    }

    // A host waits on its main thread for as long as its client keeps it, and a machine holds many
    // such hosts: the wait sleeps until the core reports that client's close, instead of looking
    // every so often, and still ends as soon as the client has gone. Both waits: for a session
    // (the client stays after its handshake; the connect time-out of 15 s is no deadline here) and
    // for the end of a session whose client leaves without closing it.
    void testWaitSleepsUntilItsClientLeaves()
    {
        struct Case
        {
            const char* name;
            bool withSession;
            WaitEnd expected;
        };
        const Case cases[] = {{"waiting for a session", false, WaitEnd::ClientsLeft},
                              {"waiting for the session's end", true, WaitEnd::SessionEnded}};
        for (const Case& c : cases)
        {
            selftest::LogCapture serverLog("q7rapilib.Server");
            ServedCore served;
            const std::string uri =
                SmartPtr<ZERB::IConnectionService>(served.core->startListenService("tcp://127.0.0.1:0", nullptr))
                    ->getLocalURI();
            std::atomic<pid_t> hostThread(0);
            std::atomic<int> ended(-1);
            std::thread host([&] {
                hostThread = static_cast<pid_t>(::syscall(SYS_gettid));
                ended = static_cast<int>(served.server->awaitSessionConnectAndDisconnect(-1));
            });
            struct EndHost
            {
                ServedCore& served;
                std::thread& host;
                const std::atomic<int>& ended;
                ~EndHost()
                {
                    if (ended == -1)
                        served.server->onDeactivateServices(served.core.get());
                    host.join();
                }
            } endHost{served, host, ended};
            q7svctest::ServiceClient client(uri);
            SmartPtr<RAPI::ISession> session;
            if (c.withSession)
            {
                session = client.createSession(nullptr);
                CPPUNIT_ASSERT(
                    selftest::waitUntil([&] { return serverLog.count("awaiting the end of the session") == 1; }));
            }
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return hostThread != 0; }));
            // Past the wake-up that the handshake or the session caused.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long before = voluntarySwitches(hostThread);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const long wokeUp = voluntarySwitches(hostThread) - before;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, -1, ended.load());
            client.shutdown();
            const bool endedInTime = selftest::waitUntil([&] { return ended != -1; }, 5000);
            CPPUNIT_ASSERT_MESSAGE(c.name, endedInTime);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, static_cast<int>(c.expected), ended.load());
            // Looking every so often would wake it again and again; a stray wake-up or two is not that.
            CPPUNIT_ASSERT_MESSAGE(std::string(c.name) + ": woke " + std::to_string(wokeUp) + " times", wokeUp <= 2);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                c.name, size_t(c.withSession ? 1 : 0),
                serverLog.count(log4cxx::Level::getWarn(), "client connection closed without closing its session"));
        }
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
