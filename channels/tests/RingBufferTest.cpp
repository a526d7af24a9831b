#include "selftest/SuiteRegistry.h"
#include "tools/ringbuf.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

namespace {

struct Step
{
    char operation; // 'w': write n bytes, 'c': consume n bytes
    int64_t n;
    int64_t expected; // write: the bytes taken; consume: readContiguous() afterwards
};

struct Case
{
    const char* name;
    int64_t capacity;
    std::vector<Step> steps;
    // What draining the buffer afterwards yields, and in how many pieces.
    std::string remaining;
    int pieces;
};

// Bytes are numbered across all writes of a case ("abc..."), so the drained text shows order.
std::string nextBytes(int64_t n, char& next)
{
    std::string bytes;
    for (int64_t i = 0; i < n; ++i)
        bytes += next++;
    return bytes;
}

} // namespace

class RingBufferTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RingBufferTest);
    CPPUNIT_TEST(testWritesConsumesAndDrains);
    CPPUNIT_TEST(testToStringReportsTheCounts);
    CPPUNIT_TEST_SUITE_END();

public:
    void testWritesConsumesAndDrains()
    {
        const std::vector<Case> cases = {
            {"capacity 0", 0, {{'w', 5, 0}}, "", 0},
            {"negative capacity", -3, {{'w', 5, 0}}, "", 0},
            {"10 into 8", 8, {{'w', 10, 8}, {'w', 1, 0}}, "abcdefgh", 1},
            {"lengths 0 and below", 8, {{'w', 3, 3}, {'w', 0, 0}, {'w', -4, 0}}, "abc", 1},
            // Write position 3 before the end, 6 written: 3 at the end, 3 at the start.
            {"wrap of 3 + 3", 8, {{'w', 5, 5}, {'c', 4, 1}, {'w', 6, 6}}, "efghijk", 2},
            // Emptied, the buffer starts again at the front: what comes next lies in one piece.
            {"emptied starts at the front", 8, {{'w', 5, 5}, {'c', 5, 0}, {'w', 5, 5}}, "fghij", 1},
            // A write that ends exactly at the end leaves the write position at the start.
            {"exact fill to the end", 8, {{'w', 6, 6}, {'c', 2, 4}, {'w', 2, 2}, {'w', 2, 2}}, "cdefghij", 2},
            {"consume to the end wraps the read position", 4, {{'w', 4, 4}, {'c', 4, 0}, {'w', 3, 3}}, "efg", 1},
        };
        for (const Case& c : cases)
        {
            tools::ringbuf ring(c.capacity);
            char next = 'a';
            for (const Step& step : c.steps)
            {
                if (step.operation == 'w')
                {
                    const std::string bytes = nextBytes(step.n > 0 ? step.n : 0, next);
                    const char* data = bytes.data();
                    const int64_t written = ring.write(data, step.n);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, step.expected, written);
                    next = static_cast<char>(next - (static_cast<int64_t>(bytes.size()) - written));
                }
                else
                {
                    ring.consume(step.n);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, step.expected, ring.readContiguous());
                }
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.capacity > 0 ? c.capacity : 0,
                                             ring.readAvailable() + ring.writeAvailable());
            }
            std::string drained;
            int pieces = 0;
            while (ring.readAvailable() > 0 && pieces < 3)
            {
                drained.append(ring.readPosition(), static_cast<size_t>(ring.readContiguous()));
                ring.consume(ring.readContiguous());
                ++pieces;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.remaining), drained);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.pieces, pieces);
        }
    }

    void testToStringReportsTheCounts()
    {
        CPPUNIT_ASSERT_EQUAL(std::string("{ readAvailable=0, writeAvailable=0, size=0 }"),
                             tools::ringbuf(0).toString());
        tools::ringbuf ring(8);
        const char* data = "abc";
        ring.write(data, 3);
        CPPUNIT_ASSERT_EQUAL(std::string("{ readAvailable=3, writeAvailable=5, size=8 }"), ring.toString());
    }
};

SELFTEST_SUITE(RingBufferTest);
