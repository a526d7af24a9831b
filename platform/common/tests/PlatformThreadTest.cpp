/*
 * Checks the thin layer over system threads: creating and joining, naming, thread-local slots and
 * sleeping. A worker object does its work on the new thread and stores what it saw in its own
 * fields, which the test reads after Join, so they need no lock. The worker and the slot live on
 * the test's stack and must outlast the thread.
 */
#include "Common/PlatformThread.h"
#include "Common/ThreadLocalStorage.h"
#include "Common/Time.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fstream>
#include <string>

namespace {

// Names itself and records what the system then reports, and what it sees in a shared slot.
class NamedWorker : public Common::PlatformThread::IDelegate
{
public:
    NamedWorker(const char* name, Common::ThreadLocalStorage& slot) : m_name(name), m_slot(slot) {}

    void ThreadMain() override
    {
        // The name is given to the calling thread, so this has to run on the worker itself and
        // before comm is read.
        Common::PlatformThread::SetName(m_name);
        id = Common::PlatformThread::CurrentId();
        // The thread-self entry stands for whichever thread opens it; read from the test's thread
        // it would show the wrong name.
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, reportedName);
        slotBeforeSet = m_slot.get();
        m_slot.set(this);
        slotAfterSet = m_slot.get();
    }

    int id = 0;
    std::string reportedName;
    void* slotBeforeSet = nullptr;
    void* slotAfterSet = nullptr;

private:
    const char* m_name;
    Common::ThreadLocalStorage& m_slot;
};

class PlatformThreadTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(PlatformThreadTest);
    CPPUNIT_TEST(testThreadRunsIsNamedAndJoins);
    CPPUNIT_TEST(testThreadLocalSlotsAreSeparatePerThread);
    CPPUNIT_TEST(testSleepWaitsAtLeastItsTime);
    CPPUNIT_TEST_SUITE_END();

public:
    void testThreadRunsIsNamedAndJoins()
    {
        struct Case
        {
            const char* name;
            const char* expected;
        };
        // The system keeps 15 bytes of a name: the 20 of "q7rapilib.FlushQueue" end after
        // "q7rapilib.Flush". In the last row 14 bytes precede a two-byte character that would fill
        // bytes 15 and 16, so only those 14 stay.
        const Case cases[] = {
            {"short", "short"},
            {"exactly15-bytes", "exactly15-bytes"},
            {"q7rapilib.FlushQueue", "q7rapilib.Flush"},
            {"ZERB.ConnectionHandshakeThread", "ZERB.Connection"},
            // "é" would straddle byte 15: the name is cut before it, not through it.
            {"fourteen-bytes\xC3\xA9tail", "fourteen-bytes"},
        };
        Common::ThreadLocalStorage slot;
        for (const Case& c : cases)
        {
            // The slot is shared by all rounds, but each round has a new worker and a new thread.
            NamedWorker worker(c.name, slot);
            unsigned long handle = 0;
            CPPUNIT_ASSERT(Common::PlatformThread::Create(0, &worker, &handle));
            CPPUNIT_ASSERT(handle != 0);
            Common::PlatformThread::Join(handle);
            CPPUNIT_ASSERT_EQUAL(std::string(c.expected), worker.reportedName);
            CPPUNIT_ASSERT(worker.id != 0);
            CPPUNIT_ASSERT(worker.id != Common::PlatformThread::CurrentId());
        }
    }

    void testThreadLocalSlotsAreSeparatePerThread()
    {
        Common::ThreadLocalStorage slot;
        CPPUNIT_ASSERT(slot.get() == nullptr);
        int mine = 0;
        // Set before the worker starts: its null first read shows that this value does not leak
        // into other threads, and the last check shows that the worker's own set did not overwrite
        // it.
        slot.set(&mine);

        NamedWorker worker("tls-worker", slot);
        unsigned long handle = 0;
        CPPUNIT_ASSERT(Common::PlatformThread::Create(64 * 1024, &worker, &handle));
        Common::PlatformThread::Join(handle);

        CPPUNIT_ASSERT(worker.slotBeforeSet == nullptr);
        CPPUNIT_ASSERT(worker.slotAfterSet == &worker);
        CPPUNIT_ASSERT(slot.get() == &mine);
    }

    void testSleepWaitsAtLeastItsTime()
    {
        const Common::Time before = Common::Time::Now();
        Common::PlatformThread::Sleep(30);
        const int64_t elapsedMs = (Common::Time::Now() - before).InMilliseconds();
        CPPUNIT_ASSERT(elapsedMs >= 30);
        // Generous for a loaded machine, yet tight enough to catch a wrong unit: 30 taken as
        // seconds would give 30000 ms.
        CPPUNIT_ASSERT(elapsedMs < 5000);
    }
};

} // namespace

SELFTEST_SUITE(PlatformThreadTest);
