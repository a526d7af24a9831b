#include "TunnelTestDoubles.h"

#include "net/RelayRing.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

using channeltest::ScriptedReadStream;
using channeltest::ScriptedWriteStream;

class RelayRingTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RelayRingTest);
    CPPUNIT_TEST(testBytesLeaveInOrderAcrossTheWrap);
    CPPUNIT_TEST(testAnEndedSideOwesWhatItHolds);
    CPPUNIT_TEST(testAStreamPassesThroughAPipeInOrderWithinTheBound);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each fill and each drain is one call over both parts of the ring where it wraps, and an
    // emptied ring offers its whole block again.
    void testBytesLeaveInOrderAcrossTheWrap()
    {
        net::RelayRing ring(5);
        ScriptedReadStream in({4, 1, 3, -1, 0});
        ScriptedWriteStream out({3, 0, -1, 2, 3});
        CPPUNIT_ASSERT_EQUAL(4, ring.fill(&in)); // 4 held at 0..3
        CPPUNIT_ASSERT(ring.drainInto(&out));    // 3 sent: 1 held at 3
        CPPUNIT_ASSERT_EQUAL(4, ring.fill(&in)); // 1 up to the end, 3 wrapped to 0..2: full
        CPPUNIT_ASSERT(!ring.wantsToRead());
        CPPUNIT_ASSERT_EQUAL(0, ring.fill(&in)); // full: recv is not called
        CPPUNIT_ASSERT(ring.drainInto(&out));    // would block: nothing moves
        CPPUNIT_ASSERT_EQUAL(int32_t(5), ring.size());
        CPPUNIT_ASSERT(!ring.drainInto(&out)); // a failed send moves nothing
        CPPUNIT_ASSERT(ring.drainInto(&out));  // 2 up to the end and the wrapped 3
        CPPUNIT_ASSERT(ring.isEmpty() && ring.wantsToRead());
        CPPUNIT_ASSERT_EQUAL(0, ring.fill(&in)); // nothing now, offered the whole ring
        CPPUNIT_ASSERT_EQUAL(0, ring.fill(&in)); // end of stream
        CPPUNIT_ASSERT(ring.isEmpty());

        CPPUNIT_ASSERT(std::vector<int>({5, 1, 3, 5, 5}) == in.asked);
        CPPUNIT_ASSERT(std::vector<int>({4, 2, 2, 2, 3}) == out.asked);
        CPPUNIT_ASSERT_EQUAL(in.delivered, out.taken);
        CPPUNIT_ASSERT_EQUAL(size_t(8), out.taken.size());
    }

    // A recv of kSpliceFrom bytes or more opens the pipe: later fills splice into it, the memory
    // ring leaves first, the two together never hold more than the capacity, a pipe out of slots
    // hands its bytes back to the memory ring behind what it holds, and the pipe closes once emptied
    // after a small fill.
    void testAStreamPassesThroughAPipeInOrderWithinTheBound()
    {
        const int big = net::RelayRing::kSpliceFrom + 10;
        const int capacity = big + 10000;
        net::RelayRing ring(capacity);
        ring.allowSplicing();
        ScriptedReadStream in({big, 4000, -1, 6000, 10});
        ScriptedWriteStream out({50000, big + 4000 - 50000, 1000, 5000, 10});
        CPPUNIT_ASSERT_EQUAL(big, ring.fill(&in));  // recv: the traffic is a stream
        CPPUNIT_ASSERT_EQUAL(4000, ring.fill(&in)); // spliced into the pipe, offered what is left
        CPPUNIT_ASSERT_EQUAL(0, ring.fill(&in));    // out of slots: the 4000 go behind the ring's
        CPPUNIT_ASSERT(ring.wantsToRead());
        CPPUNIT_ASSERT_EQUAL(6000, ring.fill(&in)); // spliced again, up to the capacity
        CPPUNIT_ASSERT(!ring.wantsToRead());
        CPPUNIT_ASSERT(ring.drainInto(&out)); // the memory ring goes first
        CPPUNIT_ASSERT(ring.drainInto(&out));
        CPPUNIT_ASSERT_EQUAL(int32_t(6000), ring.size());
        CPPUNIT_ASSERT(ring.drainInto(&out));
        CPPUNIT_ASSERT(ring.drainInto(&out)); // emptied after a small fill: the pipe closes
        CPPUNIT_ASSERT(ring.isEmpty());
        CPPUNIT_ASSERT_EQUAL(10, ring.fill(&in)); // recv again
        CPPUNIT_ASSERT(ring.drainInto(&out));

        CPPUNIT_ASSERT(std::vector<int>({capacity, 10000, 6000, 6000, capacity}) == in.asked);
        CPPUNIT_ASSERT_EQUAL(3, in.splices);
        CPPUNIT_ASSERT(std::vector<int>({big + 4000, big + 4000 - 50000, 6000, 5000, 10}) == out.asked);
        CPPUNIT_ASSERT_EQUAL(2, out.splices);
        CPPUNIT_ASSERT(in.delivered == out.taken);

        // Without splicing allowed the same stream stays in memory.
        net::RelayRing copying(capacity);
        ScriptedReadStream again({big, 4000});
        copying.fill(&again);
        copying.fill(&again);
        CPPUNIT_ASSERT_EQUAL(0, again.splices);
    }

    void testAnEndedSideOwesWhatItHolds()
    {
        const struct
        {
            const char* what;
            int held;
            bool ended;
            bool forgone;
            bool owes;
            bool delivered;
        } cases[] = {
            {"open, holding", 3, false, false, false, false},
            {"ended, holding", 3, true, false, true, false},
            {"ended, empty", 0, true, false, false, true},
            {"ended, then closed without delivery", 3, true, true, false, false},
        };
        for (const auto& c : cases)
        {
            net::RelayRing ring(8);
            ScriptedReadStream in({c.held});
            if (c.held > 0)
                ring.fill(&in);
            if (c.ended)
                ring.endOwnSide();
            if (c.forgone)
                ring.forgoDelivery();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.owes, ring.owesBytes());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.delivered, ring.isDelivered());
        }

        // Delivered once the other side has taken the last held byte.
        net::RelayRing ring(8);
        ScriptedReadStream in({3});
        ScriptedWriteStream out({2, 1});
        ring.fill(&in);
        ring.endOwnSide();
        ring.drainInto(&out);
        CPPUNIT_ASSERT(ring.owesBytes() && !ring.isDelivered());
        ring.drainInto(&out);
        CPPUNIT_ASSERT(!ring.owesBytes() && ring.isDelivered());
    }
};

SELFTEST_SUITE(RelayRingTest);
