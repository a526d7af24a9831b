/*
 * Checks a thread object that runs a callable under a name and waits for it in join or in its
 * destructor. The usual path is start, join and, if wanted, start again; starting twice or joining
 * from the body throws. The last test covers the special path where the body holds the last
 * reference to the object that owns its thread, so that the thread object is destroyed on the very
 * thread it runs.
 */
#include "Common/OwnedThread.h"
#include "Common/BlockingQueue.h"
#include "Common/IRefCnt.h"
#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Polls every few milliseconds; false after 5 s.
template <class Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (condition())
            return true;
        Common::PlatformThread::Sleep(5);
    }
    // One more look, as the condition may have come true during the last sleep.
    return condition();
}

// A counted object that owns its thread, as a reactor or a connector does.
struct ThreadHolder : public Common::IRefCnt
{
    explicit ThreadHolder(std::atomic<bool>& destroyed) : m_destroyed(destroyed) {}
    ~ThreadHolder() override
    {
        // Stored before m_destroyed, because the test waits for that flag and then reads this one.
        destroyedOnOwnThread = thread.isCurrent();
        m_destroyed = true;
    }

    // Static, since the holder no longer exists when the test reads it.
    static std::atomic<bool> destroyedOnOwnThread;
    Common::OwnedThread thread;

private:
    std::atomic<bool>& m_destroyed;
};
std::atomic<bool> ThreadHolder::destroyedOnOwnThread(false);

class OwnedThreadTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(OwnedThreadTest);
    CPPUNIT_TEST(testBodyRunsNamedOnItsOwnThread);
    CPPUNIT_TEST(testDestructorWaitsForTheBody);
    CPPUNIT_TEST(testMisuseIsRefused);
    CPPUNIT_TEST(testBodyReleasingItsOwnerEndsTheThread);
    CPPUNIT_TEST_SUITE_END();

public:
    void testBodyRunsNamedOnItsOwnThread()
    {
        Common::OwnedThread thread;
        CPPUNIT_ASSERT(!thread.joinable());
        std::atomic<int> bodyThread(0);
        std::atomic<bool> sawItselfCurrent(false);
        // A plain string is enough: join orders the body's write before the test's read.
        std::string name;
        thread.start("common.OwnedThreadTest", [&] {
            bodyThread = Common::PlatformThread::CurrentId();
            sawItselfCurrent = thread.isCurrent();
            std::ifstream comm("/proc/thread-self/comm");
            std::getline(comm, name);
        });
        CPPUNIT_ASSERT(thread.joinable());
        CPPUNIT_ASSERT(!thread.isCurrent());
        thread.join();
        CPPUNIT_ASSERT(!thread.joinable());
        CPPUNIT_ASSERT(bodyThread != 0 && bodyThread != Common::PlatformThread::CurrentId());
        CPPUNIT_ASSERT(sawItselfCurrent);
        CPPUNIT_ASSERT_EQUAL(std::string("common.OwnedThr"), name); // cut to 15 bytes
        thread.join();                                              // a second join does nothing

        // Joined, the object starts a thread again.
        std::atomic<bool> ranAgain(false);
        thread.start("again", [&] { ranAgain = true; });
        thread.join();
        CPPUNIT_ASSERT(ranAgain);
    }

    void testDestructorWaitsForTheBody()
    {
        std::atomic<bool> finished(false);
        {
            Common::OwnedThread thread;
            thread.start("slow", [&] {
                // Keeps the body busy past the end of the scope, so a destructor that did not wait
                // would leave the flag false.
                Common::PlatformThread::Sleep(50);
                finished = true;
            });
        }
        CPPUNIT_ASSERT(finished);
    }

    void testMisuseIsRefused()
    {
        // No item is ever pushed: pop blocks until close, which keeps the body running while a
        // second start is tried.
        Common::BlockingQueue<int> release;
        Common::OwnedThread thread;
        std::string joinFromItself;
        thread.start("misuse", [&] {
            try
            {
                thread.join();
            }
            catch (const std::logic_error& e)
            {
                // Only noted here and compared after the join, as a failed assertion would throw
                // on this thread, outside the test runner's reach.
                joinFromItself = e.what();
            }
            int ignored;
            release.pop(ignored);
        });
        CPPUNIT_ASSERT_THROW(thread.start("second", [] {}), std::logic_error);
        release.close();
        thread.join();
        CPPUNIT_ASSERT_EQUAL(std::string("thread \"misuse\" cannot join itself"), joinFromItself);
    }

    void testBodyReleasingItsOwnerEndsTheThread()
    {
        // At 13 bytes the name fits the system's limit of 15, so the search by name finds the
        // thread uncut.
        const std::string name = "holder.thread";
        CPPUNIT_ASSERT_EQUAL(0, selftest::threadsNamed(name));
        std::atomic<bool> destroyed(false);
        Common::BlockingQueue<int> go;
        {
            Common::SmartPtr<ThreadHolder> holder(new ThreadHolder(destroyed));
            // The body's copy is the holder's last reference once this scope has ended.
            holder->thread.start(name, [holder, &go] {
                int ignored;
                go.pop(ignored);
            });
        }
        // The test's own reference is gone, but the body still waits in pop with its copy, so the
        // holder must be alive.
        CPPUNIT_ASSERT(!destroyed);
        go.close();
        // Closing the queue lets the body return, and its copy then destroys the holder. With the
        // holder gone there is nothing left to join, hence the polling.
        CPPUNIT_ASSERT(eventually([&] { return destroyed.load(); }));
        CPPUNIT_ASSERT(ThreadHolder::destroyedOnOwnThread);
        // Detached, the thread is gone once its body has returned.
        CPPUNIT_ASSERT(eventually([&] { return selftest::threadsNamed(name) == 0; }));
    }
};

} // namespace

SELFTEST_SUITE(OwnedThreadTest);
