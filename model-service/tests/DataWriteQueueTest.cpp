// The session's write queue: writes run one at a time in order and are confirmed once, through
// closing, stopping, failing writes and a second project open.
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "q7rapilib/FlushQueue.h"

#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <future>
#include <stdexcept>

namespace q7rapilib {

namespace {

// A client whose connection is gone: every report fails.
class GoneCallback : public virtual RAPI::DataCallBackSkeleton
{
public:
    void flushComplete(int const&, RAPI::Status const&) override { throw std::runtime_error("connection closed"); }
    void onData(int const&, int const&, std::vector<int> const&, RAPI::Status const&) override
    {
        throw std::runtime_error("connection closed");
    }
};

// Write-queue workers of this process.
int flushWorkers()
{
    return selftest::threadsNamed("q7rapilib.Flush");
}

} // namespace

class DataWriteQueueTest : public DataFixture
{
    CPPUNIT_TEST_SUITE(DataWriteQueueTest);
    CPPUNIT_TEST(testCloseDataWhileFlusherGivesWarningNotError);
    CPPUNIT_TEST(testFlushThreaded);
    CPPUNIT_TEST(testStopConfirmsOnlyTheRunningWrite);
    CPPUNIT_TEST(testSecondOpenKeepsTheWriteQueue);
    CPPUNIT_TEST(testThrowingWriteIsConfirmedAsFailed);
    CPPUNIT_TEST_SUITE_END();

public:
    void testCloseDataWhileFlusherGivesWarningNotError()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        m_Parameter->close();
        m_Parameter->flushDoubles(7, {5, 5}, {1.0});
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(7, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes[0].second.messages.size());
        CPPUNIT_ASSERT_EQUAL(2, flushes[0].second.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data P: warning: Identifier was closed before data was assigned"),
                             flushes[0].second.messages[0].message);
    }

    // Writes from two threads, one large: both confirmed, the later value read back.
    void testFlushThreaded()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        std::vector<int> tuples;
        std::vector<double> values;
        for (int x = 2; x < 702; ++x)
        {
            tuples.insert(tuples.end(), {x, x});
            values.push_back(19.0);
        }
        auto first = std::async(std::launch::async, [&] { m_Parameter->flushDoubles(1, tuples, values); });
        CPPUNIT_ASSERT(finishes(first));
        auto second = std::async(std::launch::async, [&] { m_Parameter->flushDoubles(2, {700, 700}, {3.14}); });
        CPPUNIT_ASSERT(finishes(second));
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(2);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(2, flushes[1].first);
        RAPI::Valuerecord val;
        CPPUNIT_ASSERT(m_Parameter->find({700, 700}, val, status));
        CPPUNIT_ASSERT_DOUBLES_EQUAL(3.14, val.dval, 0.01);
    }

    // Closing stops the queue: the write in progress is finished and confirmed, the two behind it
    // are dropped unconfirmed; a write after that finds no queue and is refused at once. An idle
    // queue stops while another thread holds the engine lock.
    void testStopConfirmsOnlyTheRunningWrite()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        m_Velmo->holdAssignments(true);
        m_Parameter->flushDoubles(1, {5, 5}, {1.0});
        CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
        m_Parameter->flushDoubles(2, {5, 5}, {2.0});
        m_Parameter->flushDoubles(3, {5, 5}, {3.0});
        auto closing = std::async(std::launch::async, [this] { m_Session->closeProject(); });
        // The stop request needs no lock the held write keeps; give it ample time to be made.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_Velmo->holdAssignments(false);
        CPPUNIT_ASSERT(finishes(closing));
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);

        m_Parameter->flushDoubles(4, {5, 5}, {4.0});
        flushes = m_CallBack1->awaitFlushes(2);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT_EQUAL(4, flushes[1].first);
        CPPUNIT_ASSERT_EQUAL(8, flushes[1].second.messages.at(0).code);

        FlushQueue idle(m_Session->getEngineLock(), *m_Session);
        idle.start();
        Common::AutoLock engine(m_Session->getEngineLock().mutex());
        auto stopping = std::async(std::launch::async, [&idle] { idle.stop(); });
        CPPUNIT_ASSERT(finishes(stopping));
    }

    // A second project open, through either entry, keeps the session's one write queue: the writes
    // queued behind one in progress are neither dropped nor run beside it, every write is confirmed
    // once and in order, and no second worker is started.
    void testSecondOpenKeepsTheWriteQueue()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        // A worker names itself once it runs.
        CPPUNIT_ASSERT(selftest::waitUntil([] { return flushWorkers() == 1; }));
        RAPI::SessionOptions options;
        options.MaxTransmitSize = 10000;
        const std::function<RAPI::Status()> opens[] = {
            [this] { return openMockProject(); },
            [this, options] {
                RAPI::Status named;
                m_Session->openProject("model", options, named);
                return named;
            },
        };
        int request = 0;
        for (const std::function<RAPI::Status()>& open : opens)
        {
            m_Velmo->holdAssignments(true);
            ++request;
            m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
            for (int queued = 0; queued < 2; ++queued)
            {
                ++request;
                m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            }
            std::future<RAPI::Status> opening = std::async(std::launch::async, open);
            // The open waits for the engine behind the held write; let it get that far.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            m_Velmo->holdAssignments(false);
            CPPUNIT_ASSERT(finishes(opening));
            // The engine has its project open already and says so.
            const RAPI::Status second = opening.get();
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, second.flags);
            CPPUNIT_ASSERT_EQUAL(5, second.messages.at(0).code);

            ++request;
            m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(size_t(request));
            CPPUNIT_ASSERT_EQUAL(size_t(request), flushes.size());
            for (int i = 0; i < request; ++i)
            {
                CPPUNIT_ASSERT_EQUAL(i + 1, flushes[i].first);
                CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[i].second.flags);
            }
            CPPUNIT_ASSERT_EQUAL(1, flushWorkers());
            RAPI::Valuerecord val;
            CPPUNIT_ASSERT(m_Parameter->find({5, 5}, val, status));
            CPPUNIT_ASSERT_EQUAL(double(request), val.dval);
        }
    }

    void testThrowingWriteIsConfirmedAsFailed()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        m_Velmo->m_ThrowOnAssign = true;
        m_Parameter->flushDoubles(1, {5, 5}, {1.0});
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(1);
        m_Velmo->m_ThrowOnAssign = false;
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, flushes[0].second.flags);
        CPPUNIT_ASSERT_EQUAL(5, flushes[0].second.messages.at(0).code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data P: error 0: the adapter could not convert the value"),
                             flushes[0].second.messages[0].message);
        // The worker goes on with the next write, also after a confirmation that failed.
        m_Parameter->initData(new GoneCallback(), status);
        m_Parameter->flushDoubles(2, {5, 5}, {1.0});
        m_Parameter->initData(m_CallBack1.get(), status);
        m_Parameter->flushDoubles(3, {5, 5}, {1.0});
        flushes = m_CallBack1->awaitFlushes(2);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT_EQUAL(3, flushes[1].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[1].second.flags);
    }
};

void UnitTest::registerDataWriteQueueTest()
{
    selftest::registerSuite<DataWriteQueueTest>("DataWriteQueueTest");
}

} // namespace q7rapilib
