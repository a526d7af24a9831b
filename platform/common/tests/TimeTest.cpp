/*
 * Tests points in time and the differences between them, both kept as signed 64-bit microseconds.
 * The current time is checked against the system's monotonic clock, arithmetic against worked
 * numbers, and the conversion to timeval against a small table.
 */
#include "Common/Time.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <time.h>

namespace {

class TimeTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(TimeTest);
    CPPUNIT_TEST(testNowIsTheMonotonicClock);
    CPPUNIT_TEST(testArithmetic);
    CPPUNIT_TEST(testToTimeValSplitsSecondsAndMicroseconds);
    CPPUNIT_TEST_SUITE_END();

public:
    void testNowIsTheMonotonicClock()
    {
        struct timespec before, after;
        // The clock is read before and after, so Now must fall between the two readings however
        // long the calls take. Nanoseconds are cut down to whole microseconds for the comparison.
        clock_gettime(CLOCK_MONOTONIC, &before);
        const Common::Time now = Common::Time::Now();
        clock_gettime(CLOCK_MONOTONIC, &after);
        CPPUNIT_ASSERT(now.ToMicroseconds() >= before.tv_sec * 1000000LL + before.tv_nsec / 1000);
        CPPUNIT_ASSERT(now.ToMicroseconds() <= after.tv_sec * 1000000LL + after.tv_nsec / 1000);
        CPPUNIT_ASSERT(!now.isNull());
        CPPUNIT_ASSERT(Common::Time().isNull());
    }

    void testArithmetic()
    {
        const Common::Time base(5000000);
        // Deadlines are written with int milliseconds times 1000; 64 bits keep long ones exact.
        const int ms = 3000000;
        // The cast comes before the multiplication because 3,000,000 times 1000 is 3,000,000,000,
        // more than a 32-bit int holds. Adding the base of 5,000,000 gives 3,005,000,000.
        CPPUNIT_ASSERT_EQUAL(int64_t(3005000000LL), (base + int64_t(ms) * 1000).ToMicroseconds());
        CPPUNIT_ASSERT_EQUAL(int64_t(7000000), (base + Common::TimeDelta::FromSeconds(2)).ToMicroseconds());
        // Subtracting a later time gives a negative difference and does not wrap or stop at zero.
        CPPUNIT_ASSERT_EQUAL(int64_t(-1500), (Common::Time(1000) - Common::Time(2500)).InMicroseconds());
        CPPUNIT_ASSERT(base < base + 1);
        CPPUNIT_ASSERT(base + 0 == base);

        const Common::TimeDelta second = Common::TimeDelta::FromMilliseconds(1000);
        CPPUNIT_ASSERT(second == Common::TimeDelta::FromMicroseconds(1000000));
        CPPUNIT_ASSERT_EQUAL(int64_t(1500), (second + Common::TimeDelta::FromMicroseconds(500000)).InMilliseconds());
        CPPUNIT_ASSERT_EQUAL(int64_t(-1000), (-second).InMilliseconds());
        CPPUNIT_ASSERT_EQUAL(int64_t(3000000), (second * 3).InMicroseconds());
        CPPUNIT_ASSERT(Common::TimeDelta() < second);
    }

    void testToTimeValSplitsSecondsAndMicroseconds()
    {
        struct Case
        {
            int64_t us;
            long seconds;
            long micros;
        };
        // 2,500,001 microseconds split into 2 seconds and 500,001 microseconds. A delta of -1
        // comes out as zero in both fields, where plain division and remainder would leave -1 in
        // the microseconds.
        const Case cases[] = {{0, 0, 0}, {999999, 0, 999999}, {1000000, 1, 0}, {2500001, 2, 500001}, {-1, 0, 0}};
        for (const Case& c : cases)
        {
            const struct timeval tv = Common::TimeDelta::FromMicroseconds(c.us).ToTimeVal();
            CPPUNIT_ASSERT_EQUAL(c.seconds, static_cast<long>(tv.tv_sec));
            CPPUNIT_ASSERT_EQUAL(c.micros, static_cast<long>(tv.tv_usec));
        }
    }
};

} // namespace

SELFTEST_SUITE(TimeTest);
