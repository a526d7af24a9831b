// The entry points in this process: their refusals, configuration files, the listen URI, the wait,
// and whole sessions over loopback with the in-memory engine's plug-in.
#include "IteratorCallback.h"
#include "MockSessionCallback.h"
#include "RAPI/Value.h"
#include "ServiceClient.h"
#include "ServiceSuites.h"
#include "q7rapilib/RemoteDataType.h"
#include "q7rapisvc/EntryPoints.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include "ZERB/UserException.h"

#include "Common/SmartPtr.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Common::SmartPtr;
using q7svctest::ServiceClient;
using q7svctest::sessionOptions;

// Only the address counts. Start hands it in as the out pointer and compares pointers afterwards,
// so a refusal that leaves the pointer alone can be told from a call that sets it.
char sentinel[] = "untouched";

// startService on a free loopback port; the URI (freed here) or the failure's result.
struct Start
{
    int result;
    std::string uri;
    // True when startService left the caller's pointer as it was, which the tests expect of a
    // refused or failed start.
    bool untouched;

    explicit Start(int closeTimeout = -1, const char* options = nullptr, const char* configFile = nullptr)
    {
        char* out = sentinel;
        // Port 0 lets the system pick a free port, so the tests need no fixed one. The port really
        // bound is known only from the URI that comes back in out.
        result = startService(closeTimeout, "tcp://127.0.0.1:0", options, configFile, out);
        untouched = out == sentinel;
        // Both conditions guard the free below: out must point to memory the call handed over,
        // since freeing the sentinel, a static array, would be undefined. The URI is copied first,
        // so a Start owns no C memory.
        if (result == 0 && !untouched)
        {
            uri = out;
            std::free(out);
        }
    }
};

// awaitStopService(-1) on a thread of its own.
class Waiter
{
public:
    // The result 1 stands for "still waiting" and is replaced by what awaitStopService returns.
    // Create a Waiter only after a successful start: without a server instance the wait returns -1
    // at once.
    Waiter() : m_Result(1), m_Thread([this] { m_Result = awaitStopService(-1); }) {}
    ~Waiter()
    {
        // After ended() has joined, nothing is left to do here. Otherwise the thread must be
        // joined, because destroying a joinable std::thread terminates the process, and the join
        // would hang unless stopService ended the wait first.
        if (m_Thread.joinable())
        {
            stopService(); // ends a wait a failed test left
            m_Thread.join();
        }
    }
    // True when the wait returned 0 within timeoutMs.
    bool ended(int timeoutMs = 10000)
    {
        // A time-out leaves the thread running, so ended() may be asked again, as
        // testStopServiceEndsTheWait does with 200 ms and then the default. Once the wait has
        // returned the thread is joined, and a further call would throw from join().
        if (!selftest::waitUntil([this] { return m_Result != 1; }, timeoutMs))
            return false;
        m_Thread.join();
        return m_Result == 0;
    }

private:
    // Must stay declared before m_Thread: members are initialised in this order, and the thread
    // writes here as soon as it starts. The other way round, the initial 1 could overwrite a
    // result already stored.
    std::atomic<int> m_Result;
    std::thread m_Thread;
};

// The stream is closed when the function returns, so the text is completely written before a
// following startService reads the file. An existing file of that name is replaced.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
}

// Hands the status back unchecked, so that callers can expect either a success or a particular
// refusal.
RAPI::Status openProject(RAPI::ISession& session, const char* name, int maxTransmitSize)
{
    RAPI::Status status;
    session.openProject(name, sessionOptions(maxTransmitSize), status);
    return status;
}

// A session of client without a callback, with the project "model" open at MaxTransmitSize 10000.
SmartPtr<RAPI::ISession> openModel(ServiceClient& client)
{
    const SmartPtr<RAPI::ISession> session = client.createSession(nullptr);
    CPPUNIT_ASSERT(session);
    CPPUNIT_ASSERT_EQUAL(0, openProject(*session, "model", 10000).flags);
    return session;
}

// The data object name of session's project, asked for as type; a refusal fails the test.
SmartPtr<RAPI::IData> getData(RAPI::ISession& session, std::string name, int type)
{
    RAPI::Status status;
    // type is this function's own copy, so a kind written back by the session does not reach the
    // caller.
    const SmartPtr<RAPI::IData> data(session.getData(name, type, status));
    CPPUNIT_ASSERT_EQUAL(0, status.flags);
    CPPUNIT_ASSERT(data);
    return data;
}

// Starts the service, runs body with a client of it and that client's session on the project
// "model", then closes the session and expects the service to stop cleanly.
template <class Body>
void overLoopback(Body body)
{
    const Start started;
    CPPUNIT_ASSERT_EQUAL(0, started.result);
    // The wait begins before there is any session, so it has to last through the session's arrival
    // and end with its close. If body throws, the client goes first, and then the Waiter's
    // destructor stops the service.
    Waiter waiter;
    {
        ServiceClient client(started.uri);
        const SmartPtr<RAPI::ISession> session = openModel(client);
        body(client, *session);
        RAPI::Status closed;
        session->close(closed);
        CPPUNIT_ASSERT_EQUAL(0, closed.flags);
    }
    // Nobody has called stopService yet: the wait ends by itself because the one session came and
    // went. The server instance outlives the wait, which is why the stop after it still returns 0
    // and not -1.
    CPPUNIT_ASSERT(waiter.ended());
    CPPUNIT_ASSERT_EQUAL(0, stopService());
}

// Expects a refusal with exactly one message of code 8 that contains text anywhere. The whole
// message is printed when the text is not found.
void assertBadRequest(const RAPI::Status& status, const std::string& text)
{
    CPPUNIT_ASSERT_EQUAL(1, status.flags);
    CPPUNIT_ASSERT_EQUAL(size_t(1), status.messages.size());
    CPPUNIT_ASSERT_EQUAL(8, status.messages[0].code);
    CPPUNIT_ASSERT_MESSAGE(status.messages[0].message, status.messages[0].message.find(text) != std::string::npos);
}

// The process holds at most one server instance, so each test starts its own and must leave none
// behind for the next. Log lines are part of what is checked, through captures that count the
// matches seen during their lifetime.
class ServiceEntryPointTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ServiceEntryPointTest);
    CPPUNIT_TEST(testCallsThatDoNotFitTheState);
    CPPUNIT_TEST(testConfigurationFiles);
    CPPUNIT_TEST(testStartStopStartListensWhereItSays);
    CPPUNIT_TEST(testStopServiceEndsTheWait);
    CPPUNIT_TEST(testSessionGoneBeforeTheWaitIsNoTimeOut);
    CPPUNIT_TEST(testSessionOverLoopback);
    CPPUNIT_TEST(testIteratorOverLoopback);
    CPPUNIT_TEST(testIntegerScalarOverLoopback);
    CPPUNIT_TEST(testVanishedClientEndsItsSession);
    CPPUNIT_TEST(testCloseRacingStopServiceClosesOnce);
    CPPUNIT_TEST_SUITE_END();

public:
    // Runs after failed tests too, so a service left running cannot make the next start fail. The
    // result is ignored because -1 just means that the test had already stopped it.
    void tearDown() override { stopService(); }

    void testCallsThatDoNotFitTheState()
    {
        selftest::LogCapture capture("q7rapisvc");
        CPPUNIT_ASSERT_EQUAL(-1, stopService());
        CPPUNIT_ASSERT_EQUAL(-1, awaitStopService(0));
        // One error for each of the two calls above. The stop further down that also returns -1
        // comes after this count.
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getError(), "no server instance"));

        // A close time-out that leaves no time is kept, and said to be deadly.
        CPPUNIT_ASSERT_EQUAL(0, Start(0).result);
        // Refused because the instance of Start(0) is still running. The temporary Start is gone
        // by now, but it held only the result and the URI and does not stop the service.
        const Start second;
        CPPUNIT_ASSERT_EQUAL(-1, second.result);
        CPPUNIT_ASSERT(second.untouched);
        CPPUNIT_ASSERT_EQUAL(-1, runServer(nullptr, -2));
        // One from the second start and one from runServer, so both entry points share the same
        // refusal.
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getError(), "server instance already exists"));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "close time-out 0 leaves no time"));
        // The warning appears although runServer was refused, so a refused call still has its
        // time-out judged. The value -1, used by the second start, draws no such warning.
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "close time-out -2 leaves no time"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(log4cxx::Level::getWarn(), "close time-out -1"));
        CPPUNIT_ASSERT_EQUAL(0, stopService());
        CPPUNIT_ASSERT_EQUAL(-1, stopService());
    }

    void testConfigurationFiles()
    {
        selftest::LogCapture capture("q7rapisvc");
        const Start missing(-1, nullptr, "no-such-configuration.json");
        // A configuration file that does not exist is no reason to refuse: the service starts
        // without it.
        CPPUNIT_ASSERT_EQUAL(0, missing.result);
        CPPUNIT_ASSERT_EQUAL(0, stopService());

        // The text breaks off where the value should follow, so the parser throws. The start turns
        // that into -2, distinct from the -1 for a call that does not fit the state.
        writeFile("malformed.json", "{\"InvocationTimeout\": ");
        const Start malformed(-1, nullptr, "malformed.json");
        CPPUNIT_ASSERT_EQUAL(-2, malformed.result);
        CPPUNIT_ASSERT(malformed.untouched);
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getError(), "exception caught: json parse error"));
        // The failed start left no instance behind, so there is nothing to stop and the next start
        // is free to succeed.
        CPPUNIT_ASSERT_EQUAL(-1, stopService());

        // Too few dispatcher threads would let calls waiting for the engine starve a cancel.
        writeFile("one-dispatcher.json", "{\"DispatcherThreads\": 1}");
        CPPUNIT_ASSERT_EQUAL(0, Start(-1, nullptr, "one-dispatcher.json").result);
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getInfo(), "DispatcherThreads raised from 1 to 4"));
        CPPUNIT_ASSERT_EQUAL(0, stopService());
        std::remove("malformed.json");
        std::remove("one-dispatcher.json");
    }

    void testStartStopStartListensWhereItSays()
    {
        selftest::LogCapture capture("q7rapisvc");
        // The second round shows that a stopped service can be started again in the same process.
        // The log counts after the loop are therefore 2, one for each round.
        for (int round = 0; round < 2; ++round)
        {
            const Start started(-1, "PrivatePassword=secret-word");
            CPPUNIT_ASSERT_EQUAL(0, started.result);
            // The port the service bound, not the 0 it was asked for.
            CPPUNIT_ASSERT_EQUAL(0u, static_cast<unsigned>(started.uri.find("tcp://")));
            const size_t port = started.uri.rfind(':');
            CPPUNIT_ASSERT(port != std::string::npos && std::atoi(started.uri.c_str() + port + 1) > 0);
            {
                ServiceClient client(started.uri);
            }
            CPPUNIT_ASSERT_EQUAL(0, stopService());
        }
        // The logged call shows the port as it was asked for, a null configuration file as
        // "(null)", and the password replaced by asterisks. The count of "secret-word" below is
        // taken without a level, so the value may not turn up at another one either.
        CPPUNIT_ASSERT_EQUAL(size_t(2),
                             capture.count(log4cxx::Level::getInfo(),
                                           "startService(',-1,tcp://127.0.0.1:0', 'PrivatePassword=***, (null)')"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("secret-word"));
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getInfo(), "Encoding: UnicodeOnly(3.14+)"));
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getInfo(), "server instance stopped"));
    }

    void testStopServiceEndsTheWait()
    {
        CPPUNIT_ASSERT_EQUAL(0, Start().result);
        Waiter waiter;
        // No session has come yet, so the wait has no reason to end. The 200 ms give a wait that
        // returns too early the time to show itself.
        CPPUNIT_ASSERT(!waiter.ended(200));
        CPPUNIT_ASSERT_EQUAL(0, stopService());
        CPPUNIT_ASSERT(waiter.ended());
    }

    void testSessionGoneBeforeTheWaitIsNoTimeOut()
    {
        const Start started;
        CPPUNIT_ASSERT_EQUAL(0, started.result);
        {
            ServiceClient client(started.uri);
            RAPI::Status closed;
            // The session is created and closed before anyone waits, so the service has to
            // remember that one came and went.
            client.createSession(nullptr)->close(closed);
            CPPUNIT_ASSERT_EQUAL(0, closed.flags);
        }
        // The captures begin only now, so the counts below cover the wait and the stop but not the
        // session's own log lines.
        selftest::LogCapture entryPoints("q7rapisvc");
        selftest::LogCapture server("q7rapilib.Server");
        // The wait is given no time at all, yet returns 0 because its condition was met
        // beforehand. A time-out would show in the warnings, of which neither logger may have any.
        CPPUNIT_ASSERT_EQUAL(0, awaitStopService(0));
        CPPUNIT_ASSERT_EQUAL(0, stopService());
        CPPUNIT_ASSERT_EQUAL(size_t(0), entryPoints.count(log4cxx::Level::getWarn()));
        CPPUNIT_ASSERT_EQUAL(size_t(0), server.count(log4cxx::Level::getWarn()));
    }

    void testSessionOverLoopback()
    {
        selftest::LogCapture capture("q7rapilib.Server");
        const Start started(-1, "PrivatePassword=secret-word");
        CPPUNIT_ASSERT_EQUAL(0, started.result);
        Waiter waiter;
        {
            ServiceClient client(started.uri);
            const SmartPtr<q7rapilib::MockSessionCallback> callback(new q7rapilib::MockSessionCallback);
            const SmartPtr<RAPI::ISession> session = client.createSession(callback.get());
            CPPUNIT_ASSERT(session);

            const RAPI::Status opened = openProject(*session, "model", 10000);
            CPPUNIT_ASSERT_EQUAL(0, opened.flags);
            CPPUNIT_ASSERT(opened.messages.empty());
            // The engine's own refusal, error 172, comes back in the status and not as an
            // exception. The session and its first project stay usable for the calls that follow.
            const RAPI::Status second = openProject(*session, "model", 10000);
            CPPUNIT_ASSERT_EQUAL(1, second.flags);
            CPPUNIT_ASSERT_EQUAL(size_t(1), second.messages.size());
            CPPUNIT_ASSERT_EQUAL(std::string("Session model: error 172: Already have a project open"),
                                 second.messages[0].message);
            // The project is still open, but the answer is not error 172: the transmit size and
            // the name are checked before the engine is asked to open anything.
            assertBadRequest(openProject(*session, "model", 0),
                             "Session model: error 0: MaxTransmitSize cannot be zero");
            assertBadRequest(openProject(*session, "model", 3), "MaxTransmitSize must be at least 4");
            assertBadRequest(openProject(*session, "mo\"del", 10000), "project name must not contain");

            RAPI::Status closed;
            session->close(closed);
            CPPUNIT_ASSERT_EQUAL(0, closed.flags);
            try
            {
                client.createSession(nullptr);
                // CPPUNIT_FAIL throws an exception of CppUnit's own, which the handler for
                // ZERB::UserException lets through, so a session created here does fail the test.
                CPPUNIT_FAIL("a second session was created");
            }
            catch (const ZERB::UserException& refusal)
            {
                CPPUNIT_ASSERT_EQUAL(2, refusal.getErrorCode());
            }
        }
        // The refused second session does not prolong the wait: it ends with the close of the
        // first.
        CPPUNIT_ASSERT(waiter.ended());
        CPPUNIT_ASSERT_EQUAL(0, stopService());
        CPPUNIT_ASSERT_EQUAL(-1, stopService());
        // The client's callback was watched until the session closed.
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(), "heartbeatCancelled"));
    }

    // A client drains a parameter through an iterator over a connection, with requests sent
    // ahead of the blocks, then jumps to a tuple.
    void testIteratorOverLoopback()
    {
        overLoopback([](ServiceClient& client, RAPI::ISession& session) {
            const SmartPtr<RAPI::IData> data = getData(session, "Large", q7rapilib::DoubleMultiDimensional);
            RAPI::Status status;
            const SmartPtr<q7rapilib::IteratorCallback> callback(new q7rapilib::IteratorCallback);
            // The blocks arrive as calls from the service to this object, so the client's core has
            // to serve it before openIterator passes it on.
            client.core()->activate(callback.get(), nullptr, 0);
            // Goes in as the size wished for and comes back as the size granted. Here 10000000
            // becomes 625: with one 8-byte double and two 4-byte indices per value, 625 * 16 is
            // exactly the 10000 the project was opened with.
            int blockSize = 10000000;
            int version = -1;
            const SmartPtr<RAPI::IIterator> iterator(data->openIterator(callback.get(), blockSize, version, status));
            CPPUNIT_ASSERT(iterator);
            CPPUNIT_ASSERT_EQUAL(625, blockSize);
            CPPUNIT_ASSERT_EQUAL(1, version);
            // All six requests go out before any block is awaited, so the service has to queue or
            // answer them without losing or repeating one.
            for (int request = 0; request < 6; ++request)
                iterator->requestNextBlock(0);
            std::vector<q7rapilib::IteratorBlock> blocks = callback->await(6);
            CPPUNIT_ASSERT_EQUAL(size_t(6), blocks.size());
            // The test does not rely on the order of arrival. The sequence numbers say which block
            // is which, and after sorting they must run from 0 to 5 without a gap.
            std::sort(
                blocks.begin(), blocks.end(),
                [](const q7rapilib::IteratorBlock& a, const q7rapilib::IteratorBlock& b) { return a.seqNr < b.seqNr; });
            // Large holds 2889 values: four full blocks, the rest, then the end.
            const size_t counts[] = {625, 625, 625, 625, 389, 0};
            for (int seqNr = 0; seqNr < 6; ++seqNr)
            {
                CPPUNIT_ASSERT_EQUAL(seqNr, blocks[seqNr].seqNr);
                CPPUNIT_ASSERT_EQUAL(counts[seqNr], blocks[seqNr].doubles.size());
                // Indices are stored flat, two for each value of this two-dimensional parameter,
                // so a full block of 625 doubles has 1250 of them.
                CPPUNIT_ASSERT_EQUAL(counts[seqNr] * 2, blocks[seqNr].tuples.size());
                CPPUNIT_ASSERT_EQUAL(0, blocks[seqNr].status.flags);
            }
            CPPUNIT_ASSERT_EQUAL(3.0, blocks[0].doubles[0]);

            iterator->requestSearchBlocks(1, 2, {80, 90});
            blocks = callback->await(2);
            CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
            // The numbering starts again at 0 after the search. Block 0 begins with the tuple 81,
            // 53 and not with the 80, 90 asked for, so the jump lands on a later tuple instead of
            // failing. The block is found by its number because either one may arrive first.
            for (const q7rapilib::IteratorBlock& block : blocks)
                if (block.seqNr == 0)
                    CPPUNIT_ASSERT(
                        (std::vector<int>(block.tuples.begin(), block.tuples.begin() + 2) == std::vector<int>{81, 53}));
            iterator->close();
        });
    }

    // An integer scalar over a connection: its values arrive as type code and integer, and the
    // members the code does not select keep what the client had in them.
    void testIntegerScalarOverLoopback()
    {
        overLoopback([](ServiceClient&, RAPI::ISession& session) {
            const SmartPtr<RAPI::IData> data = getData(session, "IntScalar", q7rapilib::IntScalar);
            RAPI::Status status;

            // The three variables start with values the call is not expected to return: a double,
            // a string and true. What changes was therefore written by initScalar, and what stays
            // was left alone.
            RAPI::Value defvalue(-2.5);
            RAPI::Value val("before");
            bool readOnly = true;
            data->initScalar(defvalue, val, readOnly, status);
            CPPUNIT_ASSERT_EQUAL(0, status.flags);
            CPPUNIT_ASSERT(!readOnly);
            RAPI::Value zero;
            zero.setInt(0);
            RAPI::Value three;
            three.setInt(3);
            // Equality holds although defvalue still has -2.5 in dval, so the integer arrived
            // without the double being overwritten. The same goes for val and its string.
            CPPUNIT_ASSERT(zero == defvalue);
            CPPUNIT_ASSERT(three == val);
            CPPUNIT_ASSERT_EQUAL(-2.5, defvalue.dval);
            CPPUNIT_ASSERT_EQUAL(std::string("before"), val.sval);

            // A value set over the connection is the one read back.
            RAPI::Value seven;
            seven.setInt(7);
            data->setScalarValue(seven, status);
            CPPUNIT_ASSERT_EQUAL(0, status.flags);
            RAPI::Value read("unread");
            // A scalar has no indices, so it is looked up with an empty tuple.
            CPPUNIT_ASSERT(data->find({}, read, status));
            CPPUNIT_ASSERT(seven == read);
            CPPUNIT_ASSERT_EQUAL(std::string("unread"), read.sval);
        });
    }

    void testVanishedClientEndsItsSession()
    {
        selftest::LogCapture capture("q7rapilib.Session");
        const Start started;
        CPPUNIT_ASSERT_EQUAL(0, started.result);
        Waiter waiter;
        {
            ServiceClient client(started.uri);
            // No callback, so no heartbeats would ever notice the client is gone.
            const SmartPtr<RAPI::ISession> session = openModel(client);
            // The client goes away without closing its session. The service has to notice this
            // from the lost connection and end the session itself, or the wait below would never
            // return.
            client.shutdown();
        }
        CPPUNIT_ASSERT(waiter.ended());
        // The session is ended once and the engine released once, so the clean-up after a lost
        // client neither fails to happen nor runs twice.
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getTrace(), "terminate"));
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getDebug(), "uninitializing VELMO on local thread"));
        CPPUNIT_ASSERT_EQUAL(0, stopService());
    }

    void testCloseRacingStopServiceClosesOnce()
    {
        // Which side wins is left to the scheduler, so several rounds give both orders a chance.
        // Each round has its own capture and expects exactly one release of the engine.
        for (int round = 0; round < 5; ++round)
        {
            selftest::LogCapture capture("q7rapilib.Session");
            const Start started;
            CPPUNIT_ASSERT_EQUAL(0, started.result);
            // A close whose answer is lost with the stopping core ends with its time-out.
            ServiceClient client(started.uri, 2000);
            const SmartPtr<RAPI::ISession> session = openModel(client);
            std::atomic<bool> go(false);
            // The thread spins on go until the main thread is about to stop the service. Without
            // that, the time it takes to start a thread would nearly always let stopService win.
            std::thread closer([&] {
                while (!go)
                    std::this_thread::yield();
                RAPI::Status status;
                // Losing the answer is a legitimate outcome of the race, so the exception is
                // dropped. If it left the thread function, the process would terminate.
                try
                {
                    session->close(status);
                }
                catch (const std::exception&)
                {
                }
            });
            go = true;
            CPPUNIT_ASSERT_EQUAL(0, stopService());
            // The log is counted only after the close has finished, since a second release of the
            // engine could otherwise still be on its way.
            closer.join();
            CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(), "uninitializing VELMO"));
        }
    }
};

} // namespace

void q7rapisvc::UnitTest::registerServiceEntryPointTest()
{
    selftest::registerSuite<ServiceEntryPointTest>("ServiceEntryPointTest");
}
