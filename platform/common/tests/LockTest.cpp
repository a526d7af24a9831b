/*
 * Checks that the scoped guards take and give back a mutex at the right moments. After each step a
 * short-lived second thread tries the lock and reports whether it was free, which tells the state
 * without disturbing it.
 */
#include "Common/Lock.h"
#include "Common/PlatformThread.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

namespace {

// Tries the lock from another thread, as a holder's own Try would not tell "held" apart.
class TryFromOtherThread : public Common::PlatformThread::IDelegate
{
public:
    explicit TryFromOtherThread(Common::LockImpl& lock) : m_lock(lock) {}

    void ThreadMain() override
    {
        taken = m_lock.Try();
        // Given back at once, by the thread that took it, so that a probe leaves the lock as it
        // found it.
        if (taken)
            m_lock.Unlock();
    }

    static bool takes(Common::LockImpl& lock)
    {
        TryFromOtherThread attempt(lock);
        unsigned long handle = 0;
        CPPUNIT_ASSERT(Common::PlatformThread::Create(0, &attempt, &handle));
        // The thread uses the object on this stack, so it must end before the return; the join
        // also makes the plain bool fit to read.
        Common::PlatformThread::Join(handle);
        return attempt.taken;
    }

    bool taken = false;

private:
    Common::LockImpl& m_lock;
};

class LockTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(LockTest);
    CPPUNIT_TEST(testScopedGuardsHoldAndReleaseTheMutex);
    CPPUNIT_TEST_SUITE_END();

public:
    void testScopedGuardsHoldAndReleaseTheMutex()
    {
        Common::Lock lock;
        CPPUNIT_ASSERT(TryFromOtherThread::takes(lock.impl()));
        {
            Common::AutoLock guard(lock);
            CPPUNIT_ASSERT(!TryFromOtherThread::takes(lock.impl()));
            {
                // Destroyed before the outer guard, so the lock is held again by the time that
                // guard releases it.
                Common::AutoUnlock unguard(lock);
                CPPUNIT_ASSERT(TryFromOtherThread::takes(lock.impl()));
            }
            CPPUNIT_ASSERT(!TryFromOtherThread::takes(lock.impl()));
        }
        CPPUNIT_ASSERT(lock.Try());
        CPPUNIT_ASSERT(!TryFromOtherThread::takes(lock.impl()));
        lock.Release();
        CPPUNIT_ASSERT(TryFromOtherThread::takes(lock.impl()));
    }
};

} // namespace

SELFTEST_SUITE(LockTest);
