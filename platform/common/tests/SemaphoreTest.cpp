/*
 * Tests the counting and the timeouts of the semaphore through its timed wait, whose result is
 * true when the deadline passed and false when a post was taken. Two tests run on a single thread,
 * with no post and with posts made beforehand. The third has a helper thread post while the test
 * thread is already waiting.
 */
#include "Common/Semaphore.h"
#include "Common/PlatformThread.h"
#include "Common/Time.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

namespace {

// Posts once after a pause, on a thread of its own.
class DelayedPost : public Common::PlatformThread::IDelegate
{
public:
    DelayedPost(Common::Semaphore& semaphore, int delayMs) : m_semaphore(semaphore), m_delayMs(delayMs) {}

    void ThreadMain() override
    {
        Common::PlatformThread::Sleep(m_delayMs);
        m_semaphore.Post();
    }

private:
    // A reference, so the semaphore must outlive the thread that runs ThreadMain.
    Common::Semaphore& m_semaphore;
    int m_delayMs;
};

class SemaphoreTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SemaphoreTest);
    CPPUNIT_TEST(testWaitWithoutPostReturnsTrueAtItsDeadline);
    CPPUNIT_TEST(testPostsAreCountedAndTakenEvenPastTheDeadline);
    CPPUNIT_TEST(testPostFromAnotherThreadWakesTheWaiter);
    CPPUNIT_TEST_SUITE_END();

public:
    void testWaitWithoutPostReturnsTrueAtItsDeadline()
    {
        Common::Semaphore semaphore;
        const Common::Time start = Common::Time::Now();
        // An integer added to a Time counts microseconds, so this is 200 ms ahead.
        const Common::Time deadline = start + 200 * 1000;
        CPPUNIT_ASSERT(semaphore.WaitForTimeout(deadline));
        const Common::Time end = Common::Time::Now();
        CPPUNIT_ASSERT(end >= deadline);
        // The upper bound is loose so that a busy machine does not fail the test.
        CPPUNIT_ASSERT((end - start).InMilliseconds() < 5000);
    }

    void testPostsAreCountedAndTakenEvenPastTheDeadline()
    {
        Common::Semaphore semaphore;
        semaphore.Post();
        semaphore.Post();
        const Common::Time past = Common::Time::Now() + (-1000);
        CPPUNIT_ASSERT(!semaphore.WaitForTimeout(past));
        CPPUNIT_ASSERT(!semaphore.WaitForTimeout(past));
        // The two posts are used up by now, so the third wait reports a timeout.
        CPPUNIT_ASSERT(semaphore.WaitForTimeout(past));
        CPPUNIT_ASSERT(semaphore.WaitForTimeout(Common::Time()));
    }

    void testPostFromAnotherThreadWakesTheWaiter()
    {
        Common::Semaphore semaphore;
        DelayedPost poster(semaphore, 50);
        unsigned long handle = 0;
        const Common::Time deadline = Common::Time::Now() + 10 * 1000 * 1000;
        CPPUNIT_ASSERT(Common::PlatformThread::Create(0, &poster, &handle));
        const bool timedOut = semaphore.WaitForTimeout(deadline);
        // Joined before any further assertion: a throw would destroy the semaphore and the poster
        // while the thread might still use them.
        Common::PlatformThread::Join(handle);
        CPPUNIT_ASSERT(!timedOut);
        CPPUNIT_ASSERT(Common::Time::Now() < deadline);
    }
};

} // namespace

SELFTEST_SUITE(SemaphoreTest);
