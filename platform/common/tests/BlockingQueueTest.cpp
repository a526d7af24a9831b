/*
 * Tests the blocking queue from one thread and from several: order, deadlines, and how waiting
 * pops end. Close and stop are told apart by what happens to queued elements: after close they are
 * still handed out, after stop they stay for takeAll(). The threaded cases put a consumer to sleep
 * in pop(), act on the queue from the test's thread, and join before reading what the consumer
 * stored. Time limits are wide, so that a slow machine does not fail them.
 */
#include "Common/BlockingQueue.h"
#include "Common/OwnedThread.h"
#include "Common/PlatformThread.h"
#include "Common/Time.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using Queue = Common::BlockingQueue<std::string>;
using PopResult = Queue::PopResult;

// Pops take an absolute point in time, so this turns a wait into one; a negative ms gives a
// deadline already past.
Common::Time inMs(int64_t ms)
{
    return Common::Time::Now() + Common::TimeDelta::FromMilliseconds(ms);
}

class BlockingQueueTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(BlockingQueueTest);
    CPPUNIT_TEST(testElementsLeaveInOrder);
    CPPUNIT_TEST(testDeadlinePops);
    CPPUNIT_TEST(testPushWakesAWaiterBeforeItsDeadline);
    CPPUNIT_TEST(testCloseHandsOutWhatIsLeftThenEnds);
    CPPUNIT_TEST(testStopEndsWaitersAtOnceAndKeepsTheRest);
    CPPUNIT_TEST(testEveryElementReachesExactlyOneConsumer);
    CPPUNIT_TEST_SUITE_END();

public:
    void testElementsLeaveInOrder()
    {
        Queue queue;
        std::string out = "untouched";
        // A pop that finds nothing must leave the caller's string alone, which is why it starts
        // with a recognisable value.
        CPPUNIT_ASSERT(!queue.tryPop(out));
        CPPUNIT_ASSERT_EQUAL(std::string("untouched"), out);
        const std::string second = "second";
        CPPUNIT_ASSERT(queue.push("first"));
        CPPUNIT_ASSERT(queue.push(second));
        CPPUNIT_ASSERT(queue.push("third"));
        CPPUNIT_ASSERT_EQUAL(size_t(3), queue.size());
        CPPUNIT_ASSERT(queue.pop(out));
        CPPUNIT_ASSERT_EQUAL(std::string("first"), out);
        CPPUNIT_ASSERT(queue.tryPop(out));
        CPPUNIT_ASSERT_EQUAL(second, out);
        // The deadline is the present moment, yet the pop must give Item: a queued element counts
        // before an expired deadline.
        CPPUNIT_ASSERT(queue.pop(out, inMs(0)) == PopResult::Item);
        CPPUNIT_ASSERT_EQUAL(std::string("third"), out);
        CPPUNIT_ASSERT_EQUAL(size_t(0), queue.size());
    }

    void testDeadlinePops()
    {
        struct Case
        {
            const char* what;
            bool queued;    // one element waits in the queue
            bool closed;    // the queue was closed
            int deadlineMs; // relative to the call; negative: already past
            PopResult expected;
            int minimumMs; // how long the call must at least have waited
        };
        // The two 60000 rows must return without waiting: if a closed queue let its pop sleep
        // until the deadline, the 30000 limit below would catch it. The 60 row checks the
        // opposite, that a pop does not give up early.
        const Case cases[] = {
            {"empty, deadline past", false, false, -10, PopResult::TimedOut, 0},
            {"empty, deadline ahead", false, false, 60, PopResult::TimedOut, 60},
            {"element, deadline past", true, false, -10, PopResult::Item, 0},
            {"element in a closed queue", true, true, 60000, PopResult::Item, 0},
            {"empty and closed", false, true, 60000, PopResult::Ended, 0},
        };
        for (const Case& c : cases)
        {
            Queue queue;
            if (c.queued)
                queue.push("x");
            if (c.closed)
                queue.close();
            std::string out;
            // Taken before inMs() reads the clock, so the measured time covers the whole wait: a
            // 60 ms deadline cannot show as less than 60 unless the pop returned early.
            const Common::Time before = Common::Time::Now();
            const PopResult result = queue.pop(out, inMs(c.deadlineMs));
            const int64_t waited = (Common::Time::Now() - before).InMilliseconds();
            CPPUNIT_ASSERT_MESSAGE(c.what, result == c.expected);
            CPPUNIT_ASSERT_MESSAGE(c.what, waited >= c.minimumMs);
            // Far inside the minute the closed queue's pops could have waited, on a loaded machine too.
            CPPUNIT_ASSERT_MESSAGE(c.what, waited < 30000);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(c.expected == PopResult::Item ? "x" : ""), out);
        }
    }

    void testPushWakesAWaiterBeforeItsDeadline()
    {
        Queue queue;
        // These are plain variables written by the waiter; reading them is sound because it
        // happens after join().
        PopResult result = PopResult::TimedOut;
        std::string out;
        int64_t waited = 0;
        Common::OwnedThread waiter;
        waiter.start("waiter", [&] {
            const Common::Time before = Common::Time::Now();
            result = queue.pop(out, inMs(10000));
            waited = (Common::Time::Now() - before).InMilliseconds();
        });
        // Gives the waiter time to fall asleep in pop(). Should it start later than that, it finds
        // the element queued and the checks still hold.
        Common::PlatformThread::Sleep(30);
        queue.push("wake");
        waiter.join();
        CPPUNIT_ASSERT(result == PopResult::Item);
        CPPUNIT_ASSERT_EQUAL(std::string("wake"), out);
        // Half of the 10 second deadline: a push that woke nobody would leave the waiter asleep
        // until then and fail here.
        CPPUNIT_ASSERT(waited < 5000);
    }

    void testCloseHandsOutWhatIsLeftThenEnds()
    {
        Queue queue;
        // Atomic because it is read while the waiter may still be running. blockedPopGot is read
        // after the join and starts true, so that false can only come from the pop.
        std::atomic<bool> blockedPopReturned(false);
        bool blockedPopGot = true;
        Common::OwnedThread waiter;
        {
            // The waiter uses this queue by reference, so it is joined inside the block, before
            // the queue is destroyed.
            Queue empty;
            waiter.start("waiter", [&] {
                std::string out;
                blockedPopGot = empty.pop(out);
                blockedPopReturned = true;
            });
            Common::PlatformThread::Sleep(30);
            CPPUNIT_ASSERT(!blockedPopReturned);
            empty.close();
            waiter.join();
        }
        CPPUNIT_ASSERT(!blockedPopGot);

        queue.push("left");
        queue.close();
        queue.close(); // once is enough
        CPPUNIT_ASSERT(queue.isEnded());
        // std::move only casts, so a refused push can and must leave the string with its content;
        // the caller may then use it elsewhere.
        std::string refused = "kept by the caller";
        CPPUNIT_ASSERT(!queue.push(std::move(refused)));
        CPPUNIT_ASSERT_EQUAL(std::string("kept by the caller"), refused);
        std::string out;
        // isEnded() was already true above with an element still queued, so it means that no more
        // is accepted, not that the queue is empty.
        CPPUNIT_ASSERT(queue.pop(out));
        CPPUNIT_ASSERT_EQUAL(std::string("left"), out);
        CPPUNIT_ASSERT(!queue.pop(out));
        CPPUNIT_ASSERT(queue.pop(out, inMs(1000)) == PopResult::Ended);
    }

    void testStopEndsWaitersAtOnceAndKeepsTheRest()
    {
        Queue queue;
        std::vector<std::unique_ptr<Common::OwnedThread>> waiters;
        // Counts Ended results alone. A waiter that ran into its 10 second deadline would get
        // TimedOut and leave the count below 3.
        std::atomic<int> ended(0);
        for (int i = 0; i < 3; ++i)
        {
            waiters.emplace_back(new Common::OwnedThread);
            waiters.back()->start("waiter", [&] {
                std::string out;
                if (queue.pop(out, inMs(10000)) == PopResult::Ended)
                    ++ended;
            });
        }
        Common::PlatformThread::Sleep(30);
        const Common::Time before = Common::Time::Now();
        queue.stop();
        // Destroying the threads has to wait for them: the count is read right after, and the
        // lambdas refer to queue and ended.
        waiters.clear();
        CPPUNIT_ASSERT_EQUAL(3, ended.load());
        CPPUNIT_ASSERT((Common::Time::Now() - before).InMilliseconds() < 5000);

        // Stopped with elements queued: nothing more is handed out, the owner takes the rest.
        Queue full;
        full.push("a");
        full.push("b");
        full.stop();
        full.close(); // does not undo the stop
        std::string out;
        CPPUNIT_ASSERT(!full.pop(out));
        CPPUNIT_ASSERT(!full.tryPop(out));
        // takeAll() works on a stopped queue, keeps the order of the pushes and leaves the queue
        // empty.
        const std::deque<std::string> rest = full.takeAll();
        CPPUNIT_ASSERT_EQUAL(size_t(2), rest.size());
        CPPUNIT_ASSERT_EQUAL(std::string("a"), rest[0]);
        CPPUNIT_ASSERT_EQUAL(std::string("b"), rest[1]);
        CPPUNIT_ASSERT_EQUAL(size_t(0), full.size());

        // Reopened for a consumer that starts anew.
        full.push("c");
        // The pop below must give d, which shows that the c pushed while the queue was stopped did
        // not stay in it.
        full.reopen();
        CPPUNIT_ASSERT(!full.isEnded());
        CPPUNIT_ASSERT(full.push("d"));
        CPPUNIT_ASSERT(full.pop(out));
        CPPUNIT_ASSERT_EQUAL(std::string("d"), out);
    }

    // Producers push disjoint ranges, so each value from 0 to 7999 is pushed once: producer 2, for
    // example, pushes 4000 to 5999. A count of 0 then means a lost element and 2 one handed out
    // twice.
    void testEveryElementReachesExactlyOneConsumer()
    {
        const int producers = 4, consumers = 3, perProducer = 2000;
        Common::BlockingQueue<int> queue;
        // Sized at once because atomics cannot be moved by a growing vector; the counters start at
        // 0.
        std::vector<std::atomic<int>> seen(producers * perProducer);
        std::vector<std::unique_ptr<Common::OwnedThread>> consumerThreads;
        for (int c = 0; c < consumers; ++c)
        {
            consumerThreads.emplace_back(new Common::OwnedThread);
            consumerThreads.back()->start("consumer", [&] {
                int value;
                // The deadline keeps a consumer from hanging for good if the queue failed to wake
                // it.
                while (queue.pop(value, inMs(10000)) == Common::BlockingQueue<int>::PopResult::Item)
                    ++seen[size_t(value)];
            });
        }
        {
            // The block's end destroys the producer threads and so waits for them. Closing the
            // queue earlier would have it refuse later pushes, and their counts would stay 0.
            std::vector<std::unique_ptr<Common::OwnedThread>> producerThreads;
            for (int p = 0; p < producers; ++p)
            {
                producerThreads.emplace_back(new Common::OwnedThread);
                producerThreads.back()->start("producer", [&queue, p, perProducer] {
                    for (int i = 0; i < perProducer; ++i)
                        queue.push(p * perProducer + i);
                });
            }
        }
        queue.close(); // the consumers finish what is queued, then end
        // Waits for the consumers, so that the counts below are final.
        consumerThreads.clear();
        for (const std::atomic<int>& count : seen)
            CPPUNIT_ASSERT_EQUAL(1, count.load());
    }
};

} // namespace

SELFTEST_SUITE(BlockingQueueTest);
