// Memory a skeleton decodes arguments into is reused by later calls, within its bounds: a thread's
// sequences by the thread's next call, kept bytes by the next large call of the process.
#include "selftest/SuiteRegistry.h"

#include "ZERB/ReusedSequence.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

namespace {

using Texts = ZERB::ReusedSequence<std::vector<std::string>>;
using Ints = ZERB::ReusedSequence<std::vector<int>>;
using Doubles = ZERB::ReusedSequence<std::vector<double>>;

// Empties the process's kept bytes, which other suites' calls may have filled.
void takeAllKeptBytes()
{
    while (ZERB::ReusedBytes::take(0).capacity() > 0)
    {
    }
}

class ReusedSequenceTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ReusedSequenceTest);
    CPPUNIT_TEST(testDecodedTextsAreReusedWithinTheBound);
    CPPUNIT_TEST(testTwoOfATypeAreReusedAndTheBoundCountsEveryType);
    CPPUNIT_TEST(testKeptBytesGoToTheSmallestThatHolds);
    CPPUNIT_TEST_SUITE_END();

public:
    // The next call on the thread gets the vector and the strings the last one left, one made
    // while it is lent a fresh sequence, and a sequence that costs more than the bound is not kept.
    void testDecodedTextsAreReusedWithinTheBound()
    {
        const std::string* elements = nullptr;
        const char* firstText = nullptr;
        {
            Texts first;
            first.values().assign(1000, std::string(40, 'x'));
            elements = first.values().data();
            firstText = first.values()[0].data();
        }
        {
            Texts again;
            CPPUNIT_ASSERT_EQUAL(size_t(1000), again.values().size());
            CPPUNIT_ASSERT(again.values().data() == elements && again.values()[0].data() == firstText);
            Texts nested;
            CPPUNIT_ASSERT_EQUAL(size_t(0), nested.values().capacity());
            // Past the bound by its strings' buffers alone.
            const size_t large = Texts::keptBytes / 4;
            again.values().assign(5, std::string(large, 'y'));
            CPPUNIT_ASSERT(Texts::cost(again.values()) > Texts::keptBytes);
        }
        Texts afterLarge;
        CPPUNIT_ASSERT_EQUAL(size_t(0), afterLarge.values().capacity());
    }

    // A method with two integer sequences reuses both; what a thread keeps of one type counts
    // against what it may keep of another.
    void testTwoOfATypeAreReusedAndTheBoundCountsEveryType()
    {
        const int* tuples = nullptr;
        const int* values = nullptr;
        {
            Ints first;
            Ints second;
            first.values().resize(1000);
            second.values().resize(2000);
            tuples = first.values().data();
            values = second.values().data();
        }
        {
            Ints first;
            Ints second;
            Ints third;
            CPPUNIT_ASSERT(first.values().data() == tuples || first.values().data() == values);
            CPPUNIT_ASSERT(second.values().data() == tuples || second.values().data() == values);
            CPPUNIT_ASSERT_EQUAL(size_t(0), third.values().capacity());
            // Three quarters of the bound in integers, then as much in doubles: the doubles are
            // not kept while the integers are.
            first.values().resize(Ints::keptBytes * 3 / 4 / sizeof(int));
            second.values().clear();
            second.values().shrink_to_fit();
        }
        {
            Doubles doubles;
            doubles.values().resize(Doubles::keptBytes * 3 / 4 / sizeof(double));
        }
        Doubles notKept;
        CPPUNIT_ASSERT_EQUAL(size_t(0), notKept.values().capacity());
        {
            Ints held;
            CPPUNIT_ASSERT(held.values().size() == Ints::keptBytes * 3 / 4 / sizeof(int));
            held.values() = std::vector<int>(); // the thread keeps nothing more
        }
    }

    // A kept vector goes to the smallest request it holds, whole, with its bytes; vectors below the
    // least size or past the store's room are released.
    void testKeptBytesGoToTheSmallestThatHolds()
    {
        takeAllKeptBytes();
        const size_t least = ZERB::ReusedBytes::leastKeptBytes;
        std::vector<unsigned char> small(least - 1, 1);
        std::vector<unsigned char> medium(2 * least, 2);
        std::vector<unsigned char> large(8 * least, 3);
        std::vector<unsigned char> tooLarge(ZERB::ReusedBytes::keptBytes + 1, 4);
        const unsigned char* mediumData = medium.data();
        const unsigned char* largeData = large.data();
        {
            ZERB::ReusedBytes argument;
            argument.values().swap(medium);
        }
        ZERB::ReusedBytes::keep(small);
        ZERB::ReusedBytes::keep(large);
        ZERB::ReusedBytes::keep(tooLarge);
        CPPUNIT_ASSERT(small.empty() && large.empty() && tooLarge.empty());

        CPPUNIT_ASSERT_EQUAL(size_t(0), ZERB::ReusedBytes::take(9 * least).capacity());
        std::vector<unsigned char> taken = ZERB::ReusedBytes::take(least);
        CPPUNIT_ASSERT(taken.data() == mediumData);
        CPPUNIT_ASSERT(taken.size() == 2 * least && taken.back() == 2);
        taken = ZERB::ReusedBytes::take(least);
        CPPUNIT_ASSERT(taken.data() == largeData);
        CPPUNIT_ASSERT_EQUAL(size_t(0), ZERB::ReusedBytes::take(0).capacity());

        // The store's room: a vector that would take it past its bytes is released.
        std::vector<unsigned char> half(ZERB::ReusedBytes::keptBytes / 2 + 1);
        std::vector<unsigned char> otherHalf(ZERB::ReusedBytes::keptBytes / 2 + 1);
        ZERB::ReusedBytes::keep(half);
        ZERB::ReusedBytes::keep(otherHalf);
        CPPUNIT_ASSERT(ZERB::ReusedBytes::take(0).capacity() > 0);
        CPPUNIT_ASSERT_EQUAL(size_t(0), ZERB::ReusedBytes::take(0).capacity());
    }
};

} // namespace

SELFTEST_SUITE(ReusedSequenceTest);
