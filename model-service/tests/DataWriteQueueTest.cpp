// The session's write queue: writes run one at a time in order and are confirmed once, through
// closing, stopping, failing writes and a second project open.
#include "CallGate.h"
#include "DataFixture.h"
#include "ServiceSuites.h"

#include "q7rapilib/FlushQueue.h"
#include "q7rapilib/Flusher.h"

#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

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

// Keeps write confirmations as DataCallback does, and holds each back at its gate while told to:
// the worker then waits in the report of a write it has finished, holding no lock, with the writes
// behind it still queued.
class HoldingCallback : public DataCallback
{
public:
    void flushComplete(int const& requestNr, RAPI::Status const& status) override
    {
        gate.pass();
        DataCallback::flushComplete(requestNr, status);
    }

    CallGate gate;
};

} // namespace

class DataWriteQueueTest : public DataFixture
{
    CPPUNIT_TEST_SUITE(DataWriteQueueTest);
    CPPUNIT_TEST(testCloseDataWhileFlusherGivesWarningNotError);
    CPPUNIT_TEST(testFlushThreaded);
    CPPUNIT_TEST(testClosingWaitsForTheRunningWrite);
    CPPUNIT_TEST(testStopConfirmsOnlyTheRunningWrite);
    CPPUNIT_TEST(testSecondOpenKeepsTheWriteQueue);
    CPPUNIT_TEST(testThrowingWriteIsConfirmedAsFailed);
    CPPUNIT_TEST(testFullQueueLetsWritersInInArrivalOrder);
    CPPUNIT_TEST(testWriterWaitsForRoomHoldingNoSessionLock);
    CPPUNIT_TEST(testWriteCountsForWhatItHoldsOnTheHeap);
    CPPUNIT_TEST(testSessionCloseWaitsForTheRunningWriteHoldingNoSessionLock);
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

    // Closing the project waits for the write in progress, which is confirmed by the time it
    // returns; a write after it finds no queue and is refused at once.
    void testClosingWaitsForTheRunningWrite()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        std::future<void> closing;
        HeldWhileInScope held([this](bool hold) { m_Velmo->holdAssignments(hold); });
        m_Parameter->flushDoubles(1, {5, 5}, {1.0});
        CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
        closing = std::async(std::launch::async, [this] { m_Session->closeProject(); });
        held.release();
        CPPUNIT_ASSERT(finishes(closing));
        std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(0);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);

        m_Parameter->flushDoubles(4, {5, 5}, {4.0});
        flushes = m_CallBack1->awaitFlushes(0);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT_EQUAL(4, flushes[1].first);
        CPPUNIT_ASSERT_EQUAL(8, flushes[1].second.messages.at(0).code);
    }

    // Stopping the queue: the write in progress is finished and confirmed, the two behind it are
    // dropped unconfirmed. The stop needs no lock the held write keeps, and the write is let go
    // only once the queue refuses writes, which it does from its stop on. An idle queue stops while
    // another thread holds the engine lock.
    void testStopConfirmsOnlyTheRunningWrite()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        FlushQueue queue(m_Session->getEngineLock(), *m_Session);
        queue.start();
        std::future<void> stopping;
        HeldWhileInScope held([this](bool hold) { m_Velmo->holdAssignments(hold); });
        queue.addFlush(doublesWrite(1));
        CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
        queue.addFlush(doublesWrite(2));
        queue.addFlush(doublesWrite(3));
        stopping = std::async(std::launch::async, [&queue] { queue.stop(); });
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return refusesWrites(queue); }, 10000));
        held.release();
        CPPUNIT_ASSERT(finishes(stopping));
        // The worker has ended: what is confirmed now is all that ever will be.
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(0);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, flushes[0].second.flags);

        FlushQueue idle(m_Session->getEngineLock(), *m_Session);
        idle.start();
        Common::AutoLock engine(m_Session->getEngineLock().mutex());
        auto idleStopping = std::async(std::launch::async, [&idle] { idle.stop(); });
        CPPUNIT_ASSERT(finishes(idleStopping));
    }

    // A second project open, through either entry, keeps the session's one write queue: the writes
    // queued behind one in progress are neither dropped nor run beside it, every write is confirmed
    // once and in order, and no second worker is started. The write in progress is held in its
    // confirmation, where the worker holds no lock, so that each open runs to its end meanwhile.
    void testSecondOpenKeepsTheWriteQueue()
    {
        RAPI::Status status;
        const Common::SmartPtr<HoldingCallback> confirmations(new HoldingCallback);
        m_Parameter->initData(confirmations.get(), status);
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
            std::future<RAPI::Status> opening;
            HeldWhileInScope held([&](bool hold) { confirmations->gate.hold(hold); });
            ++request;
            m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            CPPUNIT_ASSERT(confirmations->gate.awaitWaiting());
            for (int queued = 0; queued < 2; ++queued)
            {
                ++request;
                m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            }
            opening = std::async(std::launch::async, open);
            CPPUNIT_ASSERT(finishes(opening));
            // The engine has its project open already and says so.
            const RAPI::Status second = opening.get();
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, second.flags);
            CPPUNIT_ASSERT_EQUAL(5, second.messages.at(0).code);
            CPPUNIT_ASSERT_EQUAL(1, flushWorkers());
            held.release();

            ++request;
            m_Parameter->flushDoubles(request, {5, 5}, {double(request)});
            const std::vector<std::pair<int, RAPI::Status>> flushes = confirmations->awaitFlushes(size_t(request));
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

    // A queue bound to three small writes, its first write held in the engine behind a second:
    // a double write waits, and a small one that would fit waits behind it; once the engine goes
    // on every write is run and confirmed in the order it came, and the room is all given back. A
    // stop sends a waiting writer away at once, although the write in progress still holds the stop
    // up, and drops its write.
    void testFullQueueLetsWritersInInArrivalOrder()
    {
        RAPI::Status status;
        m_Parameter->initData(m_CallBack1.get(), status);
        FlushQueue queue(m_Session->getEngineLock(), *m_Session);
        const std::size_t small = doublesWrite(0)->heldBytes();
        queue.setValueLimitForTesting(3 * small);
        queue.start();
        {
            std::future<void> large;
            std::future<void> fits;
            HeldWhileInScope held([this](bool hold) { m_Velmo->holdAssignments(hold); });
            queue.addFlush(doublesWrite(1));
            CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
            queue.addFlush(doublesWrite(2));
            CPPUNIT_ASSERT_EQUAL(2 * small, queue.heldBytesForTesting());
            large = std::async(std::launch::async, [&] { queue.addFlush(doublesWrite(3, 2)); });
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return queue.waitingForTesting() == 1; }, 10000));
            fits = std::async(std::launch::async, [&] { queue.addFlush(doublesWrite(4)); });
            CPPUNIT_ASSERT(selftest::waitUntil([&] { return queue.waitingForTesting() == 2; }, 10000));
            held.release();
            CPPUNIT_ASSERT(finishes(large));
            CPPUNIT_ASSERT(finishes(fits));
        }
        const std::vector<std::pair<int, RAPI::Status>> flushes = m_CallBack1->awaitFlushes(4);
        CPPUNIT_ASSERT_EQUAL(size_t(4), flushes.size());
        for (int i = 0; i < 4; ++i)
            CPPUNIT_ASSERT_EQUAL(i + 1, flushes[static_cast<size_t>(i)].first);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return queue.heldBytesForTesting() == 0; }, 10000));

        std::future<void> waiting;
        std::future<void> stopping;
        HeldWhileInScope held([this](bool hold) { m_Velmo->holdAssignments(hold); });
        queue.addFlush(doublesWrite(5));
        CPPUNIT_ASSERT(m_Velmo->awaitHeldAssignment());
        queue.addFlush(doublesWrite(6, 2));
        const int32_t before = m_Parameter->getRefCnt();
        waiting = std::async(std::launch::async, [&] { queue.addFlush(doublesWrite(7)); });
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return queue.waitingForTesting() == 1; }, 10000));
        stopping = std::async(std::launch::async, [&queue] { queue.stop(); });
        CPPUNIT_ASSERT(finishes(waiting));
        CPPUNIT_ASSERT_EQUAL(before, m_Parameter->getRefCnt());
        held.release();
        CPPUNIT_ASSERT(finishes(stopping));
        CPPUNIT_ASSERT_EQUAL(size_t(5), m_CallBack1->awaitFlushes(0).size());
        CPPUNIT_ASSERT_EQUAL(size_t(0), queue.heldBytesForTesting());
    }

    // Through the session: a write that finds no room waits behind one that holds the whole bound
    // in its confirmation, where the worker holds no lock, and meanwhile the engine lock and the
    // session serve other requests. Closing the project sends the waiting writer away while the
    // held confirmation still keeps the worker, and its write is dropped unconfirmed.
    void testWriterWaitsForRoomHoldingNoSessionLock()
    {
        RAPI::Status status;
        const Common::SmartPtr<HoldingCallback> confirmations(new HoldingCallback);
        m_Parameter->initData(confirmations.get(), status);
        // One write of (5, 5), repeated until it holds the whole bound.
        const size_t count = FlushQueue::kValueLimit / (2 * sizeof(int) + sizeof(q7ifc::Value)) + 1;
        std::future<void> waiting;
        std::future<void> reading;
        std::future<void> closing;
        {
            HeldWhileInScope held([&](bool hold) { confirmations->gate.hold(hold); });
            m_Parameter->flushDoubles(1, std::vector<int>(2 * count, 5), std::vector<double>(count, 1.0));
            CPPUNIT_ASSERT(confirmations->gate.awaitWaiting());
            waiting = std::async(std::launch::async, [this] { m_Parameter->flushDoubles(2, {6, 6}, {2.0}); });
            CPPUNIT_ASSERT(waiting.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout);
            reading = std::async(std::launch::async, [this] {
                RAPI::Valuerecord val;
                RAPI::Status found;
                CPPUNIT_ASSERT(m_Parameter->find({5, 5}, val, found));
                CPPUNIT_ASSERT_EQUAL(1.0, val.dval);
            });
            CPPUNIT_ASSERT(finishes(reading));
            reading.get();
            closing = std::async(std::launch::async, [this] { m_Session->closeProject(); });
            CPPUNIT_ASSERT(finishes(waiting));
            CPPUNIT_ASSERT(closing.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout);
        }
        CPPUNIT_ASSERT(finishes(closing));
        const std::vector<std::pair<int, RAPI::Status>> flushes = confirmations->awaitFlushes(0);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
    }

    // A write counts in the queue for no less than it holds on the heap, queued as the queue holds
    // it: one value or many, numbers or texts short and long. Counted by its values alone, a client
    // of one-value writes would make the host hold many times the bound.
    void testWriteCountsForWhatItHoldsOnTheHeap()
    {
        const std::string text(100, 't');
        const struct
        {
            const char* label;
            std::function<void(Flusher&)> fill;
        } cases[] = {
            {"one double",
             [](Flusher& write) {
                 write.setDoubles({5, 5}, {1.0});
             }},
            {"100 doubles",
             [](Flusher& write) { write.setDoubles(std::vector<int>(200, 5), std::vector<double>(100, 1.0)); }},
            {"one bool",
             [](Flusher& write) {
                 write.setBools({5, 5}, {true});
             }},
            {"one short text",
             [](Flusher& write) {
                 write.setStrings({5, 5}, {"x"});
             }},
            {"one long text",
             [&](Flusher& write) {
                 write.setStrings({5, 5}, {text});
             }},
            {"ten long texts",
             [&](Flusher& write) { write.setStrings(std::vector<int>(20, 5), std::vector<std::string>(10, text)); }},
        };
        std::string found;
        bool covered = true;
        for (const auto& each : cases)
        {
            const size_t count = 2000;
            std::deque<std::unique_ptr<Flusher>> queued;
            size_t before = 0;
            for (size_t i = 0; i <= count; ++i)
            {
                // The first one makes what the later ones share.
                if (i == 1)
                    before = heapInUse();
                std::unique_ptr<Flusher> write(new Flusher(m_Parameter.get(), int(i)));
                each.fill(*write);
                queued.push_back(std::move(write));
            }
            const size_t after = heapInUse();
            const size_t measured = after > before ? (after - before) / count : 0;
            const size_t counted = queued.back()->heldBytes();
            found += std::string(each.label) + ": counted " + std::to_string(counted) + ", holds " +
                     std::to_string(measured) + "\n";
            covered = covered && counted >= measured;
        }
        CPPUNIT_ASSERT_MESSAGE(found, covered);
    }

    // Closing the session waits for the write in progress, whose confirmation may wait that long
    // for the client's room, without holding the session's state: a project open asked for
    // meanwhile is answered at once. The write in progress is still confirmed.
    void testSessionCloseWaitsForTheRunningWriteHoldingNoSessionLock()
    {
        RAPI::Status status;
        const Common::SmartPtr<HoldingCallback> confirmations(new HoldingCallback);
        m_Parameter->initData(confirmations.get(), status);
        std::future<void> closing;
        std::future<void> opening;
        {
            HeldWhileInScope held([&](bool hold) { confirmations->gate.hold(hold); });
            m_Parameter->flushDoubles(1, {5, 5}, {1.0});
            CPPUNIT_ASSERT(confirmations->gate.awaitWaiting());
            // Later writes report to the other callback, which holds nothing back.
            m_Parameter->initData(m_CallBack1.get(), status);
            closing = std::async(std::launch::async, [this] {
                RAPI::Status closed;
                try
                {
                    m_Session->close(closed);
                }
                catch (const std::exception&)
                {
                    // The self-test session has no engine plug-in to unload; its project is closed.
                }
            });
            // The close has taken the queue away once a write is refused at once.
            int probe = 100;
            CPPUNIT_ASSERT(selftest::waitUntil(
                [&] {
                    m_Parameter->flushDoubles(++probe, {6, 6}, {2.0});
                    for (const auto& flush : m_CallBack1->awaitFlushes(0))
                        if (flush.first > 100)
                            return true;
                    return false;
                },
                10000));
            opening = std::async(std::launch::async, [this] { openMockProject(); });
            CPPUNIT_ASSERT(finishes(opening));
            CPPUNIT_ASSERT(closing.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout);
        }
        CPPUNIT_ASSERT(finishes(closing));
        const std::vector<std::pair<int, RAPI::Status>> flushes = confirmations->awaitFlushes(0);
        CPPUNIT_ASSERT_EQUAL(size_t(1), flushes.size());
        CPPUNIT_ASSERT_EQUAL(1, flushes[0].first);
    }

private:
    // The heap's bytes in use, as the process's allocator counts them; 0 under an allocator of its
    // own (a sanitizer's), which leaves nothing to compare.
    static size_t heapInUse() { return mallinfo2().uordblks; }

    // A write of value n at (5, 5) of the parameter, as its flushDoubles makes one, repeated
    // times times.
    std::unique_ptr<Flusher> doublesWrite(int n, size_t times = 1)
    {
        std::unique_ptr<Flusher> write(new Flusher(m_Parameter.get(), n));
        write->setDoubles(std::vector<int>(2 * times, 5), std::vector<double>(times, double(n)));
        return write;
    }

    // Whether the queue refuses a write now, as it does from its stop on: a refused write is
    // dropped within addFlush, and with it its reference to the parameter. An accepted one waits
    // behind the held write, and the stop drops it unconfirmed.
    bool refusesWrites(FlushQueue& queue)
    {
        const int32_t before = m_Parameter->getRefCnt();
        queue.addFlush(std::unique_ptr<Flusher>(new Flusher(m_Parameter.get(), 0)));
        return m_Parameter->getRefCnt() == before;
    }
};

void UnitTest::registerDataWriteQueueTest()
{
    selftest::registerSuite<DataWriteQueueTest>("DataWriteQueueTest");
}

} // namespace q7rapilib
