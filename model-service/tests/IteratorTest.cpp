// The iterators' suite over the in-memory engine: blocks, generations, searches and closing.
#include "IteratorCallback.h"
#include "ServiceSuites.h"
#include "UnitBaseTest.h"

#include "q7rapilib/Data.h"
#include "q7rapilib/Iterator.h"
#include "q7rapilib/RemoteDataType.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace q7rapilib {

namespace {

// Large's values in order: three square grids (first element, bound, step), a value per tuple.
std::vector<std::array<int, 2>> largeTuples()
{
    // The grids hold 50 x 50, 17 x 17 and 10 x 10 tuples, 2889 in all, starting at positions 0,
    // 2500 and 2789. The bound is exclusive: the first grid runs from 53 to 151. The second index
    // runs fastest, which is the order the tests expect blocks to arrive in.
    std::vector<std::array<int, 2>> tuples;
    for (const std::array<int, 3>& run : {std::array<int, 3>{53, 152, 2}, {203, 302, 6}, {303, 402, 10}})
        for (int x = run[0]; x < run[1]; x += run[2])
            for (int y = run[0]; y < run[1]; y += run[2])
                tuples.push_back({x, y});
    return tuples;
}

// The tuples of a two-dimensional block, pair by pair.
std::vector<std::array<int, 2>> pairs(const IteratorBlock& block)
{
    std::vector<std::array<int, 2>> tuples;
    // Writing i + 1 < size rather than i < size - 1 keeps an empty block from wrapping the
    // unsigned size. An odd index at the end would be left out.
    for (size_t i = 0; i + 1 < block.tuples.size(); i += 2)
        tuples.push_back({block.tuples[i], block.tuples[i + 1]});
    return tuples;
}

// The position of tuple in Large's order.
size_t largeIndex(const std::array<int, 2>& tuple)
{
    const std::vector<std::array<int, 2>> all = largeTuples();
    // A tuple that Large does not hold gives 2889, the position past the end. {81, 53} gives 700:
    // (81 - 53) / 2 = 14 rows of 50 tuples come before it.
    return static_cast<size_t>(std::find(all.begin(), all.end(), tuple) - all.begin());
}

// Whether block holds exactly Large's values from position first on, count of them.
bool isLargeRun(const IteratorBlock& block, size_t first, size_t count)
{
    const std::vector<std::array<int, 2>> all = largeTuples();
    // The range check must come before the iterators below are formed, as they would otherwise
    // point past the end of all. An empty run at the very end passes: first 2889 with count 0
    // compares two empty lists, which testNextDouble needs once everything is read. Tuples are
    // compared one by one, doubles by their number.
    if (block.count != count || block.doubles.size() != count || first + count > all.size())
        return false;
    return pairs(block) == std::vector<std::array<int, 2>>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                                           all.begin() + static_cast<std::ptrdiff_t>(first + count));
}

} // namespace

// Each test opens an iterator through open, sends it requests and collects the delivered blocks
// from m_CallBack1 with take. A request carries a generation number: reset and requestSearchBlocks
// start a new generation, requestNextBlock continues the current one, and a request of an older
// generation delivers nothing. Within a generation seqNr counts blocks from 0. Because take
// empties the callback, each check sees only the blocks since the previous take, so a forgotten
// take shifts the counts of the checks after it.
class IteratorTest : public UnitBaseTest
{
    // A test method runs only if it is listed here. testBlockSize and testBlocksize are two
    // different tests whose names differ in the case of one letter.
    CPPUNIT_TEST_SUITE(IteratorTest);
    CPPUNIT_TEST(testReset);
    CPPUNIT_TEST(testResetTheEngineRefuses);
    CPPUNIT_TEST(testBlockSize);
    CPPUNIT_TEST(testNextDouble);
    CPPUNIT_TEST(testNextInt);
    CPPUNIT_TEST(testNextElements);
    CPPUNIT_TEST(testNextStrings);
    CPPUNIT_TEST(testSearchDoubles);
    CPPUNIT_TEST(testSearchElements);
    CPPUNIT_TEST(testSearchStrings);
    CPPUNIT_TEST(testSearchInt);
    CPPUNIT_TEST(testThreaded);
    CPPUNIT_TEST(testBlocksize);
    CPPUNIT_TEST(testBooleans);
    CPPUNIT_TEST(testFailedReadsAndBadSizes);
    CPPUNIT_TEST(testClosedAndValuelessIteratorsSendNothing);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        UnitBaseTest::setUp();
        // A fresh callback for each test, so no block of an earlier test can be counted in this
        // one.
        m_CallBack1 = new IteratorCallback();
    }

    void tearDown() override
    {
        UnitBaseTest::tearDown();
        // The data objects are released only after the base class has torn down, so they outlive
        // whatever it still does with them. CppUnit keeps the fixture object of each test until
        // the suite is destroyed, so without this line they would live that long.
        m_Data.clear();
    }

    // Generation 0 is current after opening. After reset(1) a request of generation 0 must deliver
    // nothing, while one of generation 1 starts again at seqNr 0 with Large's first value.
    void testReset()
    {
        Common::SmartPtr<Iterator> it = open("Large", 100);
        it->requestNextBlock(0);
        const std::vector<IteratorBlock> first = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), first.size());
        CPPUNIT_ASSERT(isLargeRun(first[0], 0, 100));

        RAPI::Status status;
        int version = -1;
        it->reset(1, version, status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(1, version);
        it->requestNextBlock(0);
        CPPUNIT_ASSERT(m_CallBack1->take().empty());
        it->requestNextBlock(1);
        const std::vector<IteratorBlock> again = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), again.size());
        CPPUNIT_ASSERT_EQUAL(1, again[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(0, again[0].seqNr);
        CPPUNIT_ASSERT(isLargeRun(again[0], 0, 100));

        // A request of an older generation racing a reset: the new generation starts over whole.
        for (int round = 0; round < 10; ++round)
        {
            // Each round uses two new generations, 2 and 3, then 4 and 5, up to 20 and 21, so no
            // number is used twice and each reset goes up.
            const int generation = 2 + 2 * round;
            it->reset(generation, version, status);
            // The lambda holds generation and it by reference. That works because the destructor
            // of a future from std::async waits for its task, so the task cannot outlive the round
            // even when an assertion leaves it early.
            std::future<void> older = std::async(std::launch::async, [&] { it->requestNextBlock(generation); });
            it->reset(generation + 1, version, status);
            CPPUNIT_ASSERT(finishes(older));
            it->requestNextBlock(generation + 1);
            std::vector<IteratorBlock> newest;
            // The older request may have been served before the second reset or dropped after it,
            // so its block is allowed but not required. Only blocks of the new generation are
            // counted, and they must show no trace of the older read.
            for (const IteratorBlock& block : m_CallBack1->take())
                if (block.requestNr == generation + 1)
                    newest.push_back(block);
            CPPUNIT_ASSERT_EQUAL(size_t(1), newest.size());
            CPPUNIT_ASSERT_EQUAL(0, newest[0].seqNr);
            CPPUNIT_ASSERT(isLargeRun(newest[0], 0, 100));
        }
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    // A rewind the engine refuses is reported and leaves the data version as passed; the iterator
    // stays open on its handle, and the next reset starts it over.
    void testResetTheEngineRefuses()
    {
        // One block is read first so that the iterator is no longer at the start; otherwise the
        // final check of a run from position 0 would prove nothing about the rewind.
        Common::SmartPtr<Iterator> it = open("Large", 100);
        it->requestNextBlock(0);
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_CallBack1->take().size());
        const int handle = it->getHandle();

        RAPI::Status status;
        int version = -1;
        // The failure is switched on for this one call only, so that the later reset and reads
        // reach a working engine.
        m_Velmo->m_FailReset = true;
        it->reset(1, version, status);
        m_Velmo->m_FailReset = false;
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), status.messages.size());
        CPPUNIT_ASSERT_EQUAL(5, status.messages[0].code);
        // The message text is also the assertion's message, so a mismatch prints what was actually
        // reported.
        CPPUNIT_ASSERT_MESSAGE(status.messages[0].message,
                               status.messages[0].message.find("error 500: the read failed") != std::string::npos);
        CPPUNIT_ASSERT_EQUAL(-1, version);
        CPPUNIT_ASSERT_EQUAL(handle, it->getHandle());

        // A new status drops the refused reset's error and message, so the flags checked next come
        // from the second reset alone.
        status = RAPI::Status();
        it->reset(2, version, status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(1, version);
        it->requestNextBlock(2);
        const std::vector<IteratorBlock> again = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), again.size());
        CPPUNIT_ASSERT_EQUAL(0, again[0].seqNr);
        CPPUNIT_ASSERT(isLargeRun(again[0], 0, 100));
        // No deletion so far shows that the refused reset did not give up the handle; close then
        // deletes it exactly once.
        CPPUNIT_ASSERT_EQUAL(0, m_Velmo->identifierDeletions(handle));
        it->close();
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
    }

    // The requested size is lowered to what MaxTransmitSize allows, and blocks are that full.
    void testBlockSize()
    {
        // A variable rather than a literal, because opening writes the lowered size back through
        // the reference. A value of Large takes 4 bytes for each of two indices and 8 for the
        // double, so 625 blocks of 16 bytes make up 10000.
        int blockSize = 10000000;
        Common::SmartPtr<Iterator> it = open("Large", blockSize);
        CPPUNIT_ASSERT_EQUAL(625, blockSize);
        CPPUNIT_ASSERT_EQUAL(625, it->getBlockSize());
        it->requestNextBlock(0);
        const std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(isLargeRun(blocks[0], 0, 625));
    }

    // Reading to the end: consecutive full blocks, a short last one, then empty successes.
    void testNextDouble()
    {
        Common::SmartPtr<Iterator> it = open("Large", 100);
        const size_t total = largeTuples().size();
        size_t read = 0;
        // 2889 values in blocks of 100 give 28 full blocks, one of 89 with seqNr 28 and eleven
        // empty ones. The empty blocks still have rising sequence numbers and status RAPI_OK:
        // reaching the end is no error.
        for (int seqNr = 0; seqNr < 40; ++seqNr)
        {
            it->requestNextBlock(0);
            const std::vector<IteratorBlock> blocks = m_CallBack1->take();
            CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
            CPPUNIT_ASSERT_EQUAL(seqNr, blocks[0].seqNr);
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[0].status.flags);
            // Becomes 0 once read equals total, and isLargeRun then accepts just an empty block.
            const size_t expected = std::min<size_t>(100, total - read);
            CPPUNIT_ASSERT(isLargeRun(blocks[0], read, expected));
            read += expected;
        }
        CPPUNIT_ASSERT_EQUAL(total, read);
    }

    // IntP holds two values, so the first block of size 3 is already short. The second request is
    // still answered, with an empty block and RAPI_OK.
    void testNextInt()
    {
        Common::SmartPtr<Iterator> it = open("IntP", 3);
        it->requestNextBlock(0);
        it->requestNextBlock(0);
        const std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        CPPUNIT_ASSERT((blocks[0].tuples == std::vector<int>{5, 5, 7, 7}));
        CPPUNIT_ASSERT((blocks[0].ints == std::vector<int>{3, 5}));
        CPPUNIT_ASSERT(blocks[1].tuples.empty() && blocks[1].ints.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[1].status.flags);
    }

    // In a one-dimensional block tuples has one entry per value: 3, 19 and 123 go with 2, 3 and 6.
    void testNextElements()
    {
        Common::SmartPtr<Iterator> it = open("D", 10);
        it->requestNextBlock(0);
        const std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT((blocks[0].tuples == std::vector<int>{3, 19, 123}));
        CPPUNIT_ASSERT((blocks[0].ints == std::vector<int>{2, 3, 6}));
    }

    // Texts over 15 characters arrive whole, also in the middle of a block.
    void testNextStrings()
    {
        Common::SmartPtr<Iterator> it = open("SpStrings", 5);
        // Eleven texts in blocks of five arrive as 5, 5 and 1.
        for (int request = 0; request < 3; ++request)
            it->requestNextBlock(0);
        const std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(3), blocks.size());
        CPPUNIT_ASSERT((blocks[0].texts == std::vector<std::string>{"safe", "sales", "same", "screw", "secure"}));
        CPPUNIT_ASSERT((blocks[1].texts ==
                        std::vector<std::string>{"shop", "silver", "spaces in a long string", "singularity", "sweet"}));
        // The indices name elements, not positions: 12 has no value and is skipped without leaving
        // a gap in the block.
        CPPUNIT_ASSERT((blocks[1].tuples == std::vector<int>{8, 9, 10, 11, 13}));
        CPPUNIT_ASSERT((blocks[2].texts == std::vector<std::string>{"system"}));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[1].status.flags);
    }

    // A search delivers up to the given number of blocks, beginning with the first value at or
    // after the tuple. The order is by first index, then second: {80, 90} has no value and the
    // next one is {81, 53} at position 700, so the two blocks start at 700 and 800.
    void testSearchDoubles()
    {
        Common::SmartPtr<Iterator> it = open("Large", 100);
        const size_t start = largeIndex({81, 53});
        it->requestSearchBlocks(1, 2, {80, 90});
        std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        for (int seqNr = 0; seqNr < 2; ++seqNr)
        {
            CPPUNIT_ASSERT_EQUAL(1, blocks[seqNr].requestNr);
            CPPUNIT_ASSERT_EQUAL(seqNr, blocks[seqNr].seqNr);
            CPPUNIT_ASSERT(isLargeRun(blocks[seqNr], start + 100 * seqNr, 100));
        }
        // The search's generation goes on where it stopped; older requests are dropped.
        it->requestNextBlock(0);
        it->requestNextBlock(1);
        // Of these three requests only the middle one has the current generation. It delivers
        // seqNr 2 from position 900, which also shows that the dropped ones moved nothing on.
        it->requestNextBlock(0);
        blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT_EQUAL(2, blocks[0].seqNr);
        CPPUNIT_ASSERT(isLargeRun(blocks[0], start + 200, 100));

        const struct
        {
            int generation;
            std::vector<int> tuple;
            // The expected size of each block, so the length of counts is the number of blocks.
            // Two are requested each time: a search that finds values sends both, even if the
            // second is empty, while one that finds nothing sends a single empty block.
            std::vector<size_t> counts;
            int flags;
        } cases[] = {
            {2, {351, 351}, {50, 0}, RAPI_OK},    // 50 values at or after it, then the end
            {3, {450, 450}, {0}, RAPI_OK},        // after the last value
            {4, {11111, 7}, {0}, RAPI_ERROR},     // no element of the domain
            {5, {351, 351, 9}, {50, 0}, RAPI_OK}, // cut to the dimension
        };
        for (const auto& c : cases)
        {
            // The generations rise from case to case, as each search has to be newer than the one
            // before it.
            it->requestSearchBlocks(c.generation, 2, c.tuple);
            blocks = m_CallBack1->take();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.generation), c.counts.size(), blocks.size());
            for (size_t i = 0; i < blocks.size(); ++i)
            {
                CPPUNIT_ASSERT_EQUAL(c.counts[i], blocks[i].count);
                // Two indices per value, so an empty block must have no tuples either.
                CPPUNIT_ASSERT_EQUAL(c.counts[i] * 2, blocks[i].tuples.size());
                CPPUNIT_ASSERT_EQUAL(c.flags, blocks[i].status.flags);
                CPPUNIT_ASSERT_EQUAL(c.generation, blocks[i].requestNr);
            }
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), searchOnce(it, 6, {11111, 7}).status.messages.size());
        // The tuple is cut to {352, 9}. No value has first index 352, so the search lands on {353,
        // 303}, position 2839, and the 50 values up to 2889 follow.
        CPPUNIT_ASSERT(isLargeRun(searchOnce(it, 7, {352, 9, 9, 9}), largeIndex({353, 303}), 50));
    }

    // 6 is an element without a value, so the search goes on to 19. 200 lies after the last value
    // and gives one empty block with RAPI_OK, whereas 111111 gives one empty block with an error
    // and one message.
    void testSearchElements()
    {
        Common::SmartPtr<Iterator> it = open("D", 10);
        it->requestSearchBlocks(1, 2, {6});
        std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        CPPUNIT_ASSERT((blocks[0].tuples == std::vector<int>{19, 123}));
        CPPUNIT_ASSERT((blocks[0].ints == std::vector<int>{3, 6}));
        CPPUNIT_ASSERT_EQUAL(size_t(0), blocks[1].count);
        it->requestSearchBlocks(2, 2, {200});
        blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].count == 0 && blocks[0].status.flags == RAPI_OK);
        it->requestSearchBlocks(3, 2, {111111});
        blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT(blocks[0].count == 0 && blocks[0].status.flags == RAPI_ERROR);
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks[0].status.messages.size());
    }

    // The found text is read again when longer than 15 characters; blocks go on after it.
    void testSearchStrings()
    {
        Common::SmartPtr<Iterator> it = open("SpStrings", 5);
        // Seven texts are left from here on, so the two blocks hold 5 and 2.
        it->requestSearchBlocks(1, 2, {6});
        std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        CPPUNIT_ASSERT((blocks[0].texts == std::vector<std::string>{"secure", "shop", "silver",
                                                                    "spaces in a long string", "singularity"}));
        CPPUNIT_ASSERT((blocks[1].texts == std::vector<std::string>{"sweet", "system"}));
        // This search lands directly on the long text. The four texts left do not fill a block of
        // five, and the second block is empty with RAPI_OK.
        it->requestSearchBlocks(2, 2, {10});
        blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        CPPUNIT_ASSERT(
            (blocks[0].texts == std::vector<std::string>{"spaces in a long string", "singularity", "sweet", "system"}));
        CPPUNIT_ASSERT((blocks[0].tuples == std::vector<int>{10, 11, 13, 14}));
        CPPUNIT_ASSERT_EQUAL(size_t(0), blocks[1].count);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, blocks[1].status.flags);
    }

    void testSearchInt()
    {
        Common::SmartPtr<Iterator> it = open("IntP", 3);
        it->requestSearchBlocks(1, 2, {6, 6});
        const std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        CPPUNIT_ASSERT((blocks[0].tuples == std::vector<int>{7, 7}));
        CPPUNIT_ASSERT((blocks[0].ints == std::vector<int>{5}));
        CPPUNIT_ASSERT_EQUAL(size_t(0), blocks[1].count);
        // A block of one holds the found value and asks the engine for nothing more.
        Common::SmartPtr<Iterator> single = open("IntP", 1);
        // {5, 6} comes after {5, 5}, since the first indices are equal and 6 is greater than 5, so
        // the value found is the one at {7, 7}.
        const IteratorBlock found = searchOnce(single, 1, {5, 6});
        CPPUNIT_ASSERT((found.tuples == std::vector<int>{7, 7}));
        CPPUNIT_ASSERT((found.ints == std::vector<int>{5}));
    }

    // Runs 20 rounds because the order of the threads differs from one round to the next. The
    // assertions hold for every order, so no sleep or other timing is needed.
    void testThreaded()
    {
        Common::SmartPtr<Iterator> it = open("Large", 100);
        RAPI::Status status;
        int version = 0;
        for (int round = 0; round < 20; ++round)
        {
            // Two requests at once: two whole consecutive blocks, in either order.
            const int generation = 2 * round;
            it->reset(generation, version, status);
            std::future<void> one = std::async(std::launch::async, [&] { it->requestNextBlock(generation); });
            std::future<void> two = std::async(std::launch::async, [&] { it->requestNextBlock(generation); });
            // Both tasks must have finished before take, or a block still on its way would be
            // missing here and turn up in the next check.
            CPPUNIT_ASSERT(finishes(one) && finishes(two));
            std::vector<IteratorBlock> blocks = m_CallBack1->take();
            CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
            // The callback keeps blocks in order of arrival, which two threads can swap; sorting
            // by seqNr restores the reading order before positions are compared.
            std::sort(blocks.begin(), blocks.end(),
                      [](const IteratorBlock& a, const IteratorBlock& b) { return a.seqNr < b.seqNr; });
            CPPUNIT_ASSERT(blocks[0].seqNr == 0 && blocks[1].seqNr == 1);
            CPPUNIT_ASSERT(isLargeRun(blocks[0], 0, 100) && isLargeRun(blocks[1], 100, 100));

            // A search racing a request of its own generation: the search's first block is seqNr
            // 0 at the found value, and a block after it continues from there.
            std::future<void> search = std::async(std::launch::async, [&] {
                it->requestSearchBlocks(generation + 1, 1, {81, 53});
            });
            std::future<void> next = std::async(std::launch::async, [&] { it->requestNextBlock(generation + 1); });
            CPPUNIT_ASSERT(finishes(search) && finishes(next));
            const size_t start = largeIndex({81, 53});
            std::vector<IteratorBlock> newest;
            for (const IteratorBlock& block : m_CallBack1->take())
                if (block.requestNr == generation + 1)
                    newest.push_back(block);
            std::sort(newest.begin(), newest.end(),
                      [](const IteratorBlock& a, const IteratorBlock& b) { return a.seqNr < b.seqNr; });
            // One block means that the request ran before its generation had been started by the
            // search and was dropped; two mean that it ran afterwards. In the second case its
            // block starts at position 800, right behind the search's block at 700.
            CPPUNIT_ASSERT(!newest.empty() && newest.size() <= 2);
            CPPUNIT_ASSERT_EQUAL(0, newest[0].seqNr);
            CPPUNIT_ASSERT(isLargeRun(newest[0], start, 100));
            if (newest.size() == 2)
            {
                CPPUNIT_ASSERT_EQUAL(1, newest[1].seqNr);
                CPPUNIT_ASSERT(isLargeRun(newest[1], start + 100, 100));
            }
        }
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
    }

    // Sizes follow MaxTransmitSize / (4 per index + the value's bytes); smaller requests stay.
    void testBlocksize()
    {
        // The division rounds down: IntP has two indices and an int, so 2000 / (4 * 2 + 4) gives
        // 166. SpStrings has one index, and 3000 / 12 = 250 means that a text counts as 8 bytes
        // whatever its length. The last two rows request less than the limit and keep their size.
        const struct
        {
            const char* name;
            int maxTransmitSize;
            int requested;
            int expected;
        } cases[] = {
            {"Large", 10000, 10000000, 625}, {"SpStrings", 3000, 1000, 250}, {"IntP", 2000, 1000, 166},
            {"D", 4000, 1000, 500},          {"SpStrings", 3000, 5, 5},      {"Large", 10000, 10, 10},
        };
        for (const auto& c : cases)
        {
            // Set before opening, because the block size is settled when the iterator is opened.
            setMaxTransmitSize(c.maxTransmitSize);
            int blockSize = c.requested;
            Common::SmartPtr<Iterator> it = open(c.name, blockSize);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.expected, blockSize);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.expected, it->getBlockSize());
        }
    }

    // A parameter of booleans: blocks, generations and a search with the found value first.
    void testBooleans()
    {
        // Not opened by name like the others, so the test has to close this object itself with
        // closeUnlisted.
        Common::SmartPtr<Data> booleans = booleanParameter();
        int blockSize = 3;
        Common::SmartPtr<Iterator> it = open(booleans, blockSize, m_CallBack1.get());
        it->requestNextBlock(0);
        it->requestNextBlock(0);
        std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        CPPUNIT_ASSERT((blocks[0].tuples == std::vector<int>{2, 3, 7}));
        CPPUNIT_ASSERT((blocks[0].bools == std::vector<bool>{true, true, true}));
        CPPUNIT_ASSERT((blocks[1].tuples == std::vector<int>{11}));
        RAPI::Status status;
        int version = 0;
        it->reset(1, version, status);
        it->requestNextBlock(0);
        // Generation 0 is outdated after the reset, so only this request delivers: a single block
        // with the first three values again.
        it->requestNextBlock(1);
        blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        CPPUNIT_ASSERT_EQUAL(size_t(3), blocks[0].count);

        it->requestSearchBlocks(2, 2, {6});
        blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
        CPPUNIT_ASSERT((blocks[0].tuples == std::vector<int>{7, 11}));
        CPPUNIT_ASSERT((blocks[0].bools == std::vector<bool>{true, true}));
        CPPUNIT_ASSERT_EQUAL(size_t(0), blocks[1].count);
        closeUnlisted(booleans);
        // Closing the data object closes its iterators too, and -2 is the handle of a closed one.
        CPPUNIT_ASSERT_EQUAL(-2, it->getHandle());
    }

    // An engine failure reaches the block's status; a size no block can honour gives one error
    // block per request and calls no engine.
    void testFailedReadsAndBadSizes()
    {
        Common::SmartPtr<Iterator> it = open("Large", 100);
        // The two failures end differently: 777 gives an empty block with RAPI_ERROR and message
        // code 5, while 124 gives an empty block with RAPI_OK, just like the end of the data.
        m_Velmo->m_NextFailure = 777;
        it->requestNextBlock(0);
        m_Velmo->m_NextFailure = 124;
        it->requestNextBlock(0);
        // A fill failing right after a found value keeps that value, with the fill's status.
        m_Velmo->m_NextFailure = 777;
        it->requestSearchBlocks(1, 2, {81, 53});
        // Cleared before further iterators are opened below, so that the failure cannot reach
        // them.
        m_Velmo->m_NextFailure = 0;
        std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(4), blocks.size());
        CPPUNIT_ASSERT(blocks[0].count == 0 && blocks[0].tuples.empty() && blocks[0].status.flags == RAPI_ERROR);
        CPPUNIT_ASSERT_EQUAL(5, blocks[0].status.messages.at(0).code);
        CPPUNIT_ASSERT(blocks[1].count == 0 && blocks[1].status.flags == RAPI_OK);
        // Block 2 is the search's first: one value at position 700 with the error of the failed
        // fill. Block 3 is its second, empty and failed as well, so a failing search still answers
        // for both requested blocks.
        CPPUNIT_ASSERT(isLargeRun(blocks[2], largeIndex({81, 53}), 1));
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, blocks[2].status.flags);
        CPPUNIT_ASSERT(blocks[3].count == 0 && blocks[3].status.flags == RAPI_ERROR);

        for (int requested : {0, -5})
        {
            int blockSize = requested;
            Common::SmartPtr<Iterator> bad = open("Large", blockSize);
            // A size of 0 or below is handed back unchanged and opening succeeds; the error
            // appears only in the blocks.
            CPPUNIT_ASSERT_EQUAL(requested, blockSize);
            bad->requestNextBlock(0);
            bad->requestSearchBlocks(1, 3, {81, 53});
            blocks = m_CallBack1->take();
            // One block for the next request and one for the search, although the search asked for
            // three.
            CPPUNIT_ASSERT_EQUAL(size_t(2), blocks.size());
            for (const IteratorBlock& block : blocks)
            {
                CPPUNIT_ASSERT(block.count == 0 && block.tuples.empty() && block.status.flags == RAPI_ERROR);
                CPPUNIT_ASSERT_EQUAL(8, block.status.messages.at(0).code);
                CPPUNIT_ASSERT_EQUAL(std::string("Iterator Large: error 0: bad request"),
                                     block.status.messages[0].message);
            }
        }
    }

    // The callback is looked at only once, at the very end: nothing may have arrived from the set,
    // from the iterator without a callback or from the closed ones.
    void testClosedAndValuelessIteratorsSendNothing()
    {
        // A set has no values to send; reset and close still work.
        Common::SmartPtr<Iterator> onSet = open("S", 10);
        onSet->requestNextBlock(0);
        onSet->requestSearchBlocks(1, 2, {5});
        RAPI::Status status;
        int version = -1;
        onSet->reset(1, version, status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        onSet->close();
        CPPUNIT_ASSERT_EQUAL(-2, onSet->getHandle());

        // Without a callback the blocks are dropped and the iterator goes on.
        Common::SmartPtr<Iterator> it = open("Large", 10);
        int blockSize = 10;
        // open has just put Large's data object at the back of m_Data, so silent and it are two
        // iterators on the same object, and closing that object must close both.
        Common::SmartPtr<Iterator> silent = open(m_Data.back(), blockSize, nullptr);
        silent->requestNextBlock(0);
        silent->requestSearchBlocks(1, 2, {81, 53});

        // Closed with its data object: no engine call, no block, reset answers success as passed.
        const int handle = it->getHandle();
        m_Data.back()->close();
        CPPUNIT_ASSERT_EQUAL(-2, silent->getHandle());
        CPPUNIT_ASSERT_EQUAL(-2, it->getHandle());
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
        it->requestNextBlock(0);
        it->requestSearchBlocks(1, 2, {81, 53});
        // An arbitrary value that shows whether reset writes to version: on a closed iterator it
        // must stay 42.
        version = 42;
        it->reset(2, version, status);
        CPPUNIT_ASSERT_EQUAL(42, version);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        it->close();
        it->close();
        // Still one deletion after two more calls of close, so closing again never deletes the
        // handle a second time.
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
        CPPUNIT_ASSERT(m_CallBack1->take().empty());
    }

private:
    // Opens name as a data object and an iterator on it reporting to m_CallBack1.
    Common::SmartPtr<Iterator> open(const char* name, int& blockSize)
    {
        // blockSize is read and written: it carries the requested size in and the size in use out.
        // The data object goes into m_Data, which keeps it alive until tearDown and lets a test
        // reach it as m_Data.back().
        RAPI::Status status;
        m_Data.push_back(getData(name, AnyDataType, status));
        CPPUNIT_ASSERT_MESSAGE(name, m_Data.back());
        return open(m_Data.back(), blockSize, m_CallBack1.get());
    }
    // Lets tests pass a literal size when they do not need the adjusted one. Inside, the named
    // parameter is an lvalue, so the call goes to the overload above and not back to this one.
    Common::SmartPtr<Iterator> open(const char* name, int&& blockSize) { return open(name, blockSize); }
    // A null callback is allowed. The status is checked before the pointer, so a refused opening
    // is reported with the data object's name; the second check also fails if the opened object is
    // not an Iterator.
    Common::SmartPtr<Iterator> open(const Common::SmartPtr<Data>& data, int& blockSize, IteratorCallback* callback)
    {
        RAPI::Status status;
        int version = -1;
        Common::SmartPtr<Iterator> it(
            dynamic_cast<Iterator*>(data->openIterator(callback, blockSize, version, status)));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(data->getName(), RAPI_OK, status.flags);
        CPPUNIT_ASSERT(it);
        return it;
    }

    // The single block of a search of one block.
    IteratorBlock searchOnce(const Common::SmartPtr<Iterator>& it, int generation, const std::vector<int>& tuple)
    {
        it->requestSearchBlocks(generation, 1, tuple);
        std::vector<IteratorBlock> blocks = m_CallBack1->take();
        CPPUNIT_ASSERT_EQUAL(size_t(1), blocks.size());
        return blocks[0];
    }

    // BoolPar read as booleans, a kind the engine's attributes never tell: a data object of its
    // own on a handle of its own, outside the session's directory (closeUnlisted closes it).
    Common::SmartPtr<Data> booleanParameter()
    {
        // The engine lock is held from creating the handle until the data object is activated, and
        // closeUnlisted takes the same lock around internalClose.
        Common::AutoLock engine(m_Session->getEngineLock().mutex());
        char name[] = "BoolPar";
        int handle = -1;
        CPPUNIT_ASSERT(m_Velmo->IdentifierHandleCreate(name, nullptr, nullptr, 0, &handle));
        Common::SmartPtr<Data> data(
            new Data(name, nullptr, handle, 1, 1, BoolMultiDimensional, m_Session->getEngineLock(), m_Session.get()));
        m_Session->activateHere(data.get());
        return data;
    }
    void closeUnlisted(const Common::SmartPtr<Data>& data)
    {
        Common::AutoLock engine(m_Session->getEngineLock().mutex());
        data->internalClose();
    }

    // Replaced in setUp. Iterators get its raw pointer from open, so it must not be replaced while
    // a test is still using them.
    Common::SmartPtr<IteratorCallback> m_CallBack1;
    std::vector<Common::SmartPtr<Data>> m_Data;
};

// Defined here because IteratorTest is declared in this source file and not in a header.
void UnitTest::registerIteratorTest()
{
    selftest::registerSuite<IteratorTest>("IteratorTest");
}

} // namespace q7rapilib
