/*
 * Tests timed waits on a condition variable, where WaitForTimeout() takes an absolute deadline and
 * returns true once it has passed and false after a wake-up. A wake-up may be spurious, so the
 * cases that really wait do so in a loop. The lock is held around each wait, and the signalling
 * thread sets its flag under the same lock.
 */
#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/PlatformThread.h"
#include "Common/Time.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

namespace {

// Sets a flag under the lock after a pause and signals, on a thread of its own.
class DelayedSignal : public Common::PlatformThread::IDelegate
{
public:
    DelayedSignal(Common::Lock& lock, Common::ConditionVariable& condition, int delayMs)
        : m_lock(lock), m_condition(condition), m_delayMs(delayMs)
    {
    }

    void ThreadMain() override
    {
        Common::PlatformThread::Sleep(m_delayMs);
        // Waits here until the test's thread releases the lock inside its wait, so the flag cannot
        // change between its check and its sleep.
        Common::AutoLock guard(m_lock);
        flag = true;
        m_condition.Signal();
    }

    bool flag = false; // under the lock

private:
    Common::Lock& m_lock;
    Common::ConditionVariable& m_condition;
    int m_delayMs;
};

class ConditionVariableTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ConditionVariableTest);
    CPPUNIT_TEST(testTimedWaitReturnsTrueAtItsDeadline);
    CPPUNIT_TEST(testPastDeadlineReturnsTrueAtOnce);
    CPPUNIT_TEST(testTimedWaitReturnsFalseWhenSignalled);
    CPPUNIT_TEST_SUITE_END();

public:
    void testTimedWaitReturnsTrueAtItsDeadline()
    {
        Common::LockImpl lock;
        Common::ConditionVariable condition(&lock);
        const Common::Time start = Common::Time::Now();
        // Plain numbers added to a Time are microseconds, so this is 200 ms ahead.
        const Common::Time deadline = start + 200 * 1000;
        bool timedOut = false;
        {
            Common::AutoLock guard(lock);
            // Nobody signals; a spurious wake-up returns false and the loop waits again.
            for (int round = 0; round < 1000 && !timedOut; ++round)
                timedOut = condition.WaitForTimeout(deadline);
            CPPUNIT_ASSERT(lock.Try() == false); // held again on return
        }
        const Common::Time end = Common::Time::Now();
        CPPUNIT_ASSERT(timedOut);
        CPPUNIT_ASSERT(end >= deadline);
        CPPUNIT_ASSERT((end - start).InMilliseconds() < 5000);
    }

    void testPastDeadlineReturnsTrueAtOnce()
    {
        Common::Lock lock;
        Common::ConditionVariable condition(&lock);
        Common::AutoLock guard(lock);
        const Common::Time start = Common::Time::Now();
        // One millisecond in the past; a default-made Time must count as past too.
        CPPUNIT_ASSERT(condition.WaitForTimeout(start + (-1000)));
        CPPUNIT_ASSERT(condition.WaitForTimeout(Common::Time()));
        CPPUNIT_ASSERT((Common::Time::Now() - start).InMilliseconds() < 1000);
    }

    void testTimedWaitReturnsFalseWhenSignalled()
    {
        Common::Lock lock;
        Common::ConditionVariable condition(&lock);
        DelayedSignal signaller(lock, condition, 50);
        unsigned long handle = 0;
        const Common::Time deadline = Common::Time::Now() + 10 * 1000 * 1000;
        bool timedOut = false;
        {
            // Taken before the thread starts, so the signal cannot come before the wait.
            Common::AutoLock guard(lock);
            CPPUNIT_ASSERT(Common::PlatformThread::Create(0, &signaller, &handle));
            // The flag decides, not the return value alone: a false without the flag means waiting
            // again.
            while (!signaller.flag && !timedOut)
                timedOut = condition.WaitForTimeout(deadline);
        }
        // Joined before signaller, condition and lock go out of scope, since the thread uses all
        // three.
        Common::PlatformThread::Join(handle);
        CPPUNIT_ASSERT(!timedOut);
        CPPUNIT_ASSERT(Common::Time::Now() < deadline);
    }
};

} // namespace

SELFTEST_SUITE(ConditionVariableTest);
