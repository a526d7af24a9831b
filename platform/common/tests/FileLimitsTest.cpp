/*
 * Checks that raising the open-file limit lifts the soft limit to the hard one, returns that value
 * and can be repeated. The limit belongs to the whole process, so it is saved before the test and
 * put back afterwards.
 */
#include "Common/FileLimits.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <sys/resource.h>

#include <algorithm>

namespace {

class FileLimitsTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(FileLimitsTest);
    CPPUNIT_TEST(testSoftLimitIsRaisedToTheHardOne);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { CPPUNIT_ASSERT_EQUAL(0, ::getrlimit(RLIMIT_NOFILE, &m_saved)); }
    void tearDown() override { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

    void testSoftLimitIsRaisedToTheHardOne()
    {
        rlimit lowered = m_saved;
        // The soft limit may not exceed the hard one, or setrlimit fails: a hard limit of 1024
        // gives 256 here, one of 100 gives 100.
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_max, 256);
        CPPUNIT_ASSERT_EQUAL(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
        CPPUNIT_ASSERT_EQUAL(static_cast<uint64_t>(m_saved.rlim_max), Common::FileLimits::raiseOpenFileLimit());
        rlimit now{};
        CPPUNIT_ASSERT_EQUAL(0, ::getrlimit(RLIMIT_NOFILE, &now));
        CPPUNIT_ASSERT_EQUAL(m_saved.rlim_max, now.rlim_cur);
        CPPUNIT_ASSERT_EQUAL(m_saved.rlim_max, now.rlim_max); // the hard limit stays
        // Already raised: the same again.
        CPPUNIT_ASSERT_EQUAL(static_cast<uint64_t>(m_saved.rlim_max), Common::FileLimits::raiseOpenFileLimit());
    }

private:
    rlimit m_saved{};
};

} // namespace

SELFTEST_SUITE(FileLimitsTest);
