// The pool of resolve tasks: jobs whose waits hold no thread, a bound on those in progress, the
// others in arrival order key by key, and a stop that abandons what is in progress.
#include "ZERB/connection/ResolveTaskPool.h"

#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the jobs of one test saw.
struct Journal
{
    std::mutex lock;
    std::vector<int> begun; // job numbers, in the order their first steps ran
    int inProgress = 0;
    int mostInProgress = 0;
    int done = 0;
    int abandoned = 0;
    int destroyed = 0;
    int early = 0; // steps that came before their wait had passed
    int mostResolveThreads = 0;
    // Of each job begun, what it had been told it waited for by its first step.
    std::map<int, ZERB::ResolveTaskPool::Waited> waited;
    int toldWaited = 0; // calls of beganAfterWaiting

    int count(const int Journal::*field)
    {
        std::lock_guard<std::mutex> hold(lock);
        return this->*field;
    }
    size_t begunCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return begun.size();
    }
    // Whether the jobs begun are numbers, in this order.
    bool begunInOrder(const std::vector<int>& numbers)
    {
        std::lock_guard<std::mutex> hold(lock);
        return begun == numbers;
    }
    // Whether the jobs begun are numbers (ascending), in any order.
    bool begunAmong(const std::vector<int>& numbers)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<int> sorted = begun;
        std::sort(sorted.begin(), sorted.end());
        return sorted == numbers;
    }
};

// A job of the journal: counts its abandonment and its destruction there.
class JournalJob : public ZERB::ResolveTaskPool::Job
{
public:
    JournalJob(Journal& journal, int number) : m_journal(journal), m_number(number) {}
    ~JournalJob() override
    {
        std::lock_guard<std::mutex> hold(m_journal.lock);
        ++m_journal.destroyed;
    }

    void abandon() override
    {
        std::lock_guard<std::mutex> hold(m_journal.lock);
        ++m_journal.abandoned;
    }

    void beganAfterWaiting(ZERB::ResolveTaskPool::Waited waited) override
    {
        m_waited = waited;
        std::lock_guard<std::mutex> hold(m_journal.lock);
        ++m_journal.toldWaited;
    }

protected:
    // At its first step, with the journal's lock held.
    void noteBegun()
    {
        m_journal.begun.push_back(m_number);
        m_journal.waited[m_number] = m_waited;
    }

    Journal& m_journal;
    const int m_number;
    ZERB::ResolveTaskPool::Waited m_waited = ZERB::ResolveTaskPool::Waited::NotAtAll;
};

// Waits waitsMs[i] after its step i; done after the last. With togetherWith set, its first wait
// begins only once that many jobs of the journal have begun: it looks again after 5 ms for each job
// begun so far, holding no thread, so that the jobs waiting so look about 200 times a second in all
// however many they are. Looks are later steps, which the pool runs before first steps: looks that
// grew with the jobs begun would keep a slow machine's threads from the first steps of the rest.
class WaitingJob : public JournalJob
{
public:
    WaitingJob(Journal& journal, int number, std::vector<int> waitsMs, size_t togetherWith = 0)
        : JournalJob(journal, number), m_waitsMs(std::move(waitsMs)), m_togetherWith(togetherWith)
    {
    }

    int step() override
    {
        const int threads = selftest::threadsNamed("ZERB.ResolveTas");
        std::lock_guard<std::mutex> hold(m_journal.lock);
        m_journal.mostResolveThreads = std::max(m_journal.mostResolveThreads, threads);
        if (m_next == 0 && !m_begun)
        {
            m_begun = true;
            noteBegun();
            m_journal.mostInProgress = std::max(m_journal.mostInProgress, ++m_journal.inProgress);
        }
        if (m_next == 0 && m_journal.begun.size() < m_togetherWith)
            return 5 * static_cast<int>(m_journal.begun.size());
        if (m_next != 0 && Clock::now() - m_lastEnd < std::chrono::milliseconds(m_waitsMs[m_next - 1]))
            ++m_journal.early;
        if (m_next == m_waitsMs.size())
        {
            --m_journal.inProgress;
            ++m_journal.done;
            return -1;
        }
        m_lastEnd = Clock::now();
        return m_waitsMs[m_next++];
    }

private:
    const std::vector<int> m_waitsMs;
    const size_t m_togetherWith;
    bool m_begun = false;
    size_t m_next = 0;
    Clock::time_point m_lastEnd;
};

std::unique_ptr<ZERB::ResolveTaskPool::Job> waitingJob(Journal& journal, int number, std::vector<int> waitsMs,
                                                       size_t togetherWith = 0)
{
    return std::unique_ptr<ZERB::ResolveTaskPool::Job>(
        new WaitingJob(journal, number, std::move(waitsMs), togetherWith));
}

// In progress, looking every 5 ms, until until is false; then done.
class HeldJob : public JournalJob
{
public:
    HeldJob(Journal& journal, int number, const std::atomic<bool>& until) : JournalJob(journal, number), m_until(until)
    {
    }

    int step() override
    {
        std::lock_guard<std::mutex> hold(m_journal.lock);
        if (!m_begun)
        {
            m_begun = true;
            noteBegun();
            m_journal.mostInProgress = std::max(m_journal.mostInProgress, ++m_journal.inProgress);
        }
        if (m_until)
            return 5;
        --m_journal.inProgress;
        ++m_journal.done;
        return -1;
    }

private:
    const std::atomic<bool>& m_until;
    bool m_begun = false;
};

std::unique_ptr<ZERB::ResolveTaskPool::Job> heldJob(Journal& journal, int number, const std::atomic<bool>& until)
{
    return std::unique_ptr<ZERB::ResolveTaskPool::Job>(new HeldJob(journal, number, until));
}

// Its one step holds its thread until released, then the job is done.
class BlockingJob : public JournalJob
{
public:
    BlockingJob(Journal& journal, int number, const std::atomic<bool>& released)
        : JournalJob(journal, number), m_released(released)
    {
    }

    int step() override
    {
        {
            std::lock_guard<std::mutex> hold(m_journal.lock);
            m_journal.begun.push_back(m_number);
        }
        // Bounded, so that a failing test ends.
        for (int i = 0; i < 6000 && !m_released; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> hold(m_journal.lock);
        ++m_journal.done;
        return -1;
    }

private:
    const std::atomic<bool>& m_released;
};

std::unique_ptr<ZERB::ResolveTaskPool::Job> blockingJob(Journal& journal, int number, const std::atomic<bool>& released)
{
    return std::unique_ptr<ZERB::ResolveTaskPool::Job>(new BlockingJob(journal, number, released));
}

// Its first step holds its thread until released and then asks for its next step a minute later;
// that one ends it.
class GatedJob : public JournalJob
{
public:
    GatedJob(Journal& journal, int number, const std::atomic<bool>& released)
        : JournalJob(journal, number), m_released(released)
    {
    }

    int step() override
    {
        std::lock_guard<std::mutex> hold(m_journal.lock);
        if (m_stepped)
        {
            ++m_journal.done;
            return -1;
        }
        m_stepped = true;
        m_journal.begun.push_back(m_number);
        {
            m_journal.lock.unlock();
            // Bounded, so that a failing test ends.
            for (int i = 0; i < 6000 && !m_released; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_journal.lock.lock();
        }
        return 60000;
    }

private:
    const std::atomic<bool>& m_released;
    bool m_stepped = false;
};

} // namespace

class ResolveTaskPoolTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ResolveTaskPoolTest);
    CPPUNIT_TEST(testWaitingJobsHoldNoThread);
    CPPUNIT_TEST(testJobsPastTheBoundBeginInArrivalOrder);
    CPPUNIT_TEST(testWaitingJobsBeginKeyByKey);
    CPPUNIT_TEST(testKeyWithItsPlacesFullLeavesAnotherKeysJobBeginningAtOnce);
    CPPUNIT_TEST(testFullWaitingPlacesGoOnlyFromKeysHoldingTwoMore);
    CPPUNIT_TEST(testThreadThatCannotStartDropsTheJobsUnrun);
    CPPUNIT_TEST(testLaterStepsRunWhileFirstStepsHoldTheirThreads);
    CPPUNIT_TEST(testStopAbandonsJobsInProgressAtOnce);
    CPPUNIT_TEST(testCancelDropsWaitingJobsAndAbandonsThoseInProgress);
    CPPUNIT_TEST(testKeyHoldingNoPlaceGoesAheadOfKeysThatHoldSome);
    CPPUNIT_TEST(testJobBegunAtTheEndOfItsWaitIsCancelledAsWaiting);
    CPPUNIT_TEST(testJobBegunAfterWaitingIsToldWhatItWaitedFor);
    CPPUNIT_TEST_SUITE_END();

public:
    // 64 jobs on two threads that each wait until all 64 have begun, then three times 100 ms: all
    // are in progress at once, which jobs that held a thread through their waits could never be.
    // No step comes before its wait has passed.
    void testWaitingJobsHoldNoThread()
    {
        Journal journal;
        ZERB::ResolveTaskPool pool(2, 64, 0);
        pool.start();
        for (int i = 0; i < 64; ++i)
            CPPUNIT_ASSERT(pool.submit(waitingJob(journal, i, {100, 100, 100}, 64)) ==
                           ZERB::ResolveTaskPool::Submitted::Queued);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 64; }, 30000));
        CPPUNIT_ASSERT_EQUAL(64, journal.count(&Journal::mostInProgress));
        CPPUNIT_ASSERT_EQUAL(0, journal.count(&Journal::early));
        CPPUNIT_ASSERT(journal.count(&Journal::mostResolveThreads) <= 2);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::destroyed) == 64; }));
        // Idle threads leave.
        CPPUNIT_ASSERT(selftest::waitUntil([] { return selftest::threadsNamed("ZERB.ResolveTas") == 0; }));
    }

    // Three in progress at most; the others begin as places come free, in the order they came (one
    // thread, so that the first steps run in the order the pool hands them out).
    void testJobsPastTheBoundBeginInArrivalOrder()
    {
        Journal journal;
        ZERB::ResolveTaskPool pool(1, 3, 12);
        pool.start();
        for (int i = 0; i < 12; ++i)
        {
            // Jobs of different lengths, so that places come free out of order.
            const int waitMs = 5 + (i * 7) % 20;
            CPPUNIT_ASSERT(pool.submit(waitingJob(journal, i, {waitMs, waitMs})) ==
                           ZERB::ResolveTaskPool::Submitted::Queued);
        }
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 12; }));
        CPPUNIT_ASSERT(journal.begunInOrder({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        CPPUNIT_ASSERT_EQUAL(3, journal.count(&Journal::mostInProgress));
    }

    // One place in progress, taken by a job of key a while a submits more than its four places,
    // then b, c and b again: the waiting jobs begin one of each key in turn, a's after the others'
    // first (a's job has just begun), each key's in order; a past its places is refused.
    void testWaitingJobsBeginKeyByKey()
    {
        Journal journal;
        ZERB::ResolveTaskPool pool(1, 1, 7, 4);
        pool.start();
        using Submitted = ZERB::ResolveTaskPool::Submitted;
        struct Submission
        {
            int number;
            const char* key;
            Submitted expected;
        };
        const Submission submissions[] = {
            {0, "a", Submitted::Queued},  {1, "a", Submitted::Queued},  {2, "a", Submitted::Queued},
            {3, "a", Submitted::Queued},  {4, "a", Submitted::Queued},  {5, "a", Submitted::KeyFull},
            {10, "b", Submitted::Queued}, {20, "c", Submitted::Queued}, {11, "b", Submitted::Queued},
        };
        for (const Submission& submission : submissions)
        {
            // The first holds its place until every other one is submitted.
            const std::vector<int> waitsMs = submission.number == 0 ? std::vector<int>{300} : std::vector<int>{1};
            CPPUNIT_ASSERT_MESSAGE(std::to_string(submission.number),
                                   pool.submit(waitingJob(journal, submission.number, waitsMs), submission.key) ==
                                       submission.expected);
        }
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 8; }));
        CPPUNIT_ASSERT(journal.begunInOrder({0, 10, 20, 1, 11, 2, 3, 4}));
    }

    // Four places in progress, two of them for one key: key a fills its two with jobs held in
    // progress, and its two waiting places, and is refused past them; b's and c's jobs begin at
    // once beside a's, while a's wait. Once one of a's jobs ends, a's waiting ones take its place.
    void testKeyWithItsPlacesFullLeavesAnotherKeysJobBeginningAtOnce()
    {
        Journal journal;
        std::atomic<bool> held(true);
        std::atomic<bool> heldForGood(true);
        ZERB::ResolveTaskPool pool(2, 4, 8, 2, 2);
        pool.start();
        using Submitted = ZERB::ResolveTaskPool::Submitted;
        struct Submission
        {
            int number;
            const char* key;
            std::atomic<bool>* until; // null: a job that ends at once
            Submitted expected;
        };
        const Submission submissions[] = {
            {0, "a", &held, Submitted::Queued},         {1, "a", &heldForGood, Submitted::Queued},
            {2, "a", nullptr, Submitted::Queued},       {3, "a", nullptr, Submitted::Queued},
            {4, "a", nullptr, Submitted::KeyFull},      {10, "b", &heldForGood, Submitted::Queued},
            {20, "c", &heldForGood, Submitted::Queued},
        };
        for (const Submission& submission : submissions)
        {
            std::unique_ptr<ZERB::ResolveTaskPool::Job> job =
                submission.until ? heldJob(journal, submission.number, *submission.until)
                                 : waitingJob(journal, submission.number, {1});
            CPPUNIT_ASSERT_MESSAGE(std::to_string(submission.number),
                                   pool.submit(std::move(job), submission.key) == submission.expected);
        }
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunAmong({0, 1, 10, 20}); }));
        held = false;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 3; }));
        CPPUNIT_ASSERT(journal.begunAmong({0, 1, 2, 3, 10, 20}));
        CPPUNIT_ASSERT_EQUAL(4, journal.count(&Journal::mostInProgress));
        pool.stop();
        CPPUNIT_ASSERT_EQUAL(3, journal.count(&Journal::abandoned));
    }

    // One place in progress, held by key x, and every waiting place taken. A job takes the place of the newest
    // waiting job of the key holding the most of them (of keys holding as many, the one that held as many first) only
    // when that key holds at least two more than the job's own; otherwise it is refused and nobody is dropped:
    // - 256 keys of one job each, then two newcomers: both refused, the places go first come, first served;
    // - three heavy keys (a 3, b 5, c 4): newcomers of n take b's newest, then c's (b and c hold 4, c held 4 first),
    //   then b's again (n holds 2, b 4); n's fourth finds every other key at 3, one more than its own: refused;
    // - the boundary: a holds 2, b 1: b's second is refused (a holds one more), c's first takes a's newest (two more).
    // The jobs whose places were taken are dropped unrun before submit returns, never abandoned, and the others begin
    // in turn once x's ends, one of each key.
    void testFullWaitingPlacesGoOnlyFromKeysHoldingTwoMore()
    {
        using Submitted = ZERB::ResolveTaskPool::Submitted;
        struct Submission
        {
            int number;
            std::string key;
            Submitted expected;
            int dropped; // the number of the job whose place it takes, or -1
        };
        struct Scenario
        {
            const char* name;
            size_t waitingPlaces;
            std::vector<Submission> submissions;
            std::vector<int> begun; // after x's job (0), in order
        };
        Scenario ofOneEach{"256 keys of one job each", 256, {}, {}};
        for (int number = 1; number <= 256; ++number)
        {
            ofOneEach.submissions.push_back({number, "k" + std::to_string(number), Submitted::Queued, -1});
            ofOneEach.begun.push_back(number);
        }
        ofOneEach.submissions.push_back({1001, "Q", Submitted::Full, -1});
        ofOneEach.submissions.push_back({1002, "B", Submitted::Full, -1});
        const Scenario scenarios[] = {
            ofOneEach,
            {"three heavy keys",
             12,
             {{11, "a", Submitted::Queued, -1},
              {12, "a", Submitted::Queued, -1},
              {13, "a", Submitted::Queued, -1},
              {21, "b", Submitted::Queued, -1},
              {22, "b", Submitted::Queued, -1},
              {23, "b", Submitted::Queued, -1},
              {24, "b", Submitted::Queued, -1},
              {25, "b", Submitted::Queued, -1},
              {31, "c", Submitted::Queued, -1},
              {32, "c", Submitted::Queued, -1},
              {33, "c", Submitted::Queued, -1},
              {34, "c", Submitted::Queued, -1},
              {41, "n", Submitted::QueuedInItsPlace, 25},
              {42, "n", Submitted::QueuedInItsPlace, 34},
              {43, "n", Submitted::QueuedInItsPlace, 24},
              {44, "n", Submitted::Full, -1},
              {14, "a", Submitted::Full, -1}},
             {11, 21, 31, 41, 12, 22, 32, 42, 13, 23, 33, 43}},
            {"the boundary",
             3,
             {{11, "a", Submitted::Queued, -1},
              {12, "a", Submitted::Queued, -1},
              {21, "b", Submitted::Queued, -1},
              {22, "b", Submitted::Full, -1},
              {31, "c", Submitted::QueuedInItsPlace, 12}},
             {11, 21, 31}},
        };
        for (const Scenario& scenario : scenarios)
        {
            Journal journal;
            std::atomic<bool> held(true);
            ZERB::ResolveTaskPool pool(1, 1, scenario.waitingPlaces, 64);
            pool.start();
            CPPUNIT_ASSERT(pool.submit(heldJob(journal, 0, held), "x") == Submitted::Queued);
            std::map<ZERB::ResolveTaskPool::JobId, int> numbers;
            int gone = 0;
            for (const Submission& submission : scenario.submissions)
            {
                ZERB::ResolveTaskPool::JobId id = 0;
                std::vector<ZERB::ResolveTaskPool::JobId> dropped;
                const std::string label = std::string(scenario.name) + ": " + std::to_string(submission.number);
                CPPUNIT_ASSERT_MESSAGE(label, pool.submit(waitingJob(journal, submission.number, {1}), submission.key,
                                                          &id, &dropped) == submission.expected);
                numbers[id] = submission.number;
                gone += submission.expected == Submitted::Queued ? 0 : 1;
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(submission.dropped < 0 ? 0 : 1), dropped.size());
                if (submission.dropped >= 0)
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, submission.dropped, numbers.at(dropped[0]));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, gone, journal.count(&Journal::destroyed));
            }
            held = false;
            std::vector<int> begun = {0};
            begun.insert(begun.end(), scenario.begun.begin(), scenario.begun.end());
            CPPUNIT_ASSERT_MESSAGE(scenario.name, selftest::waitUntil([&] {
                                       return journal.count(&Journal::done) == static_cast<int>(begun.size());
                                   }));
            CPPUNIT_ASSERT_MESSAGE(scenario.name, journal.begunInOrder(begun));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(scenario.name, 0, journal.count(&Journal::abandoned));
        }
    }

    // The pool cannot start its first thread: the job it had made in progress could never run a step, so it is
    // dropped unrun (never abandoned: nothing of it ran) and destroyed before submit returns, which says so; no other
    // job was held. Once a thread can start, the pool serves again.
    void testThreadThatCannotStartDropsTheJobsUnrun()
    {
        static std::atomic<bool> refused{true};
        refused = true;
        Journal journal;
        ZERB::ResolveTaskPool pool(
            2, 4, 8, 0, 0, [](Common::OwnedThread& thread, const std::string& name, std::function<void()> body) {
                if (refused)
                    throw std::runtime_error("cannot start thread \"" + name + "\"");
                ZERB::ResolveTaskPool::startThread(thread, name, std::move(body));
            });
        pool.start();
        std::vector<ZERB::ResolveTaskPool::JobId> dropped;
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 0, {1}), "", nullptr, &dropped) ==
                       ZERB::ResolveTaskPool::Submitted::NoThread);
        CPPUNIT_ASSERT(dropped.empty());
        CPPUNIT_ASSERT_EQUAL(0, journal.count(&Journal::abandoned));
        CPPUNIT_ASSERT_EQUAL(1, journal.count(&Journal::destroyed));
        CPPUNIT_ASSERT_EQUAL(size_t(0), journal.begunCount());
        refused = false;
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 1, {1})) == ZERB::ResolveTaskPool::Submitted::Queued);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 1; }));
        CPPUNIT_ASSERT(journal.begunInOrder({1}));
    }

    // Two threads, so one at a time for first steps. Job 0 waits 50 ms after its first step; jobs 1
    // and 2 begin behind it with first steps that hold their thread until released (a program's
    // start). Job 0's later step runs on the other thread while job 1's first step holds its own,
    // and job 2's first step waits for its turn: a later step that came due behind a first step
    // does not wait for it.
    void testLaterStepsRunWhileFirstStepsHoldTheirThreads()
    {
        Journal journal;
        std::atomic<bool> released(false);
        ZERB::ResolveTaskPool pool(2, 8, 8);
        pool.start();
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 0, {50})) == ZERB::ResolveTaskPool::Submitted::Queued);
        for (int number : {1, 2})
            CPPUNIT_ASSERT(pool.submit(blockingJob(journal, number, released)) ==
                           ZERB::ResolveTaskPool::Submitted::Queued);
        // Bounded only so that a pool that starves job 0 fails rather than hangs.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 1; }, 10000));
        CPPUNIT_ASSERT(journal.begunInOrder({0, 1}));
        released = true;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 3; }));
    }

    // Two places in progress, one for each key. Cancelling: a job waiting for its key's place, or
    // for any place, is dropped at once (never abandoned) and says which it waited for; a job
    // waiting between its steps is abandoned at once, one whose step runs right after that step
    // (not after the minute it asks for), each once; an ended or unknown job is unknown.
    void testCancelDropsWaitingJobsAndAbandonsThoseInProgress()
    {
        using Submitted = ZERB::ResolveTaskPool::Submitted;
        using Cancelled = ZERB::ResolveTaskPool::Cancelled;
        Journal journal;
        std::atomic<bool> held(true);
        std::atomic<bool> released(false);
        ZERB::ResolveTaskPool pool(2, 2, 8, 4, 1);
        pool.start();
        ZERB::ResolveTaskPool::JobId heldId = 0;
        ZERB::ResolveTaskPool::JobId gatedId = 0;
        ZERB::ResolveTaskPool::JobId keyWaitingId = 0;
        ZERB::ResolveTaskPool::JobId waitingId = 0;
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 0, held), "a", &heldId) == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(std::unique_ptr<ZERB::ResolveTaskPool::Job>(new GatedJob(journal, 1, released)), "b",
                                   &gatedId) == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 2, {1}), "a", &keyWaitingId) == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 3, {1}), "c", &waitingId) == Submitted::Queued);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::inProgress) == 1; }));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunCount() == 2; }));

        CPPUNIT_ASSERT(pool.cancel(keyWaitingId) == Cancelled::DroppedKeyFull);
        CPPUNIT_ASSERT(pool.cancel(waitingId) == Cancelled::DroppedWaiting);
        CPPUNIT_ASSERT_EQUAL(2, journal.count(&Journal::destroyed));
        CPPUNIT_ASSERT(pool.cancel(heldId) == Cancelled::Abandoning);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::abandoned) == 1; }));
        CPPUNIT_ASSERT(pool.cancel(gatedId) == Cancelled::Abandoning);
        CPPUNIT_ASSERT(pool.cancel(gatedId) == Cancelled::Abandoning);
        released = true;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::abandoned) == 2; }));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::destroyed) == 4; }));
        CPPUNIT_ASSERT(pool.cancel(heldId) == Cancelled::Unknown);
        CPPUNIT_ASSERT(pool.cancel(12345) == Cancelled::Unknown);
        CPPUNIT_ASSERT_EQUAL(0, journal.count(&Journal::done));
        pool.stop();
        CPPUNIT_ASSERT_EQUAL(2, journal.count(&Journal::abandoned));
    }

    // Two places, held by keys a and b, each with a job waiting, a's first in turn; then c's job
    // comes. When b's job ends, c's begins, ahead of a's, which came first but whose key holds a
    // place; when a's ends, a's waiting job begins ahead of b's (both keys hold none now, and a's
    // turn came first).
    void testKeyHoldingNoPlaceGoesAheadOfKeysThatHoldSome()
    {
        using Submitted = ZERB::ResolveTaskPool::Submitted;
        Journal journal;
        std::atomic<bool> heldA(true);
        std::atomic<bool> heldB(true);
        std::atomic<bool> heldForGood(true);
        ZERB::ResolveTaskPool pool(4, 2, 8);
        pool.start();
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 0, heldA), "a") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 10, heldB), "b") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 1, heldForGood), "a") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 11, heldForGood), "b") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 20, heldForGood), "c") == Submitted::Queued);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunAmong({0, 10}); }));
        heldB = false;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunCount() == 3; }));
        CPPUNIT_ASSERT(journal.begunAmong({0, 10, 20}));
        heldA = false;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunCount() == 4; }));
        CPPUNIT_ASSERT(journal.begunAmong({0, 1, 10, 20}));
        CPPUNIT_ASSERT_EQUAL(2, journal.count(&Journal::mostInProgress));
        pool.stop();
        CPPUNIT_ASSERT_EQUAL(2, journal.count(&Journal::abandoned));
    }

    // Two threads, so one first step at a time, and two places. Job 0 has run its first step and
    // waits; job 1's first step holds the other thread; job 2 waits for a place. When job 0 ends, job
    // 2 takes its place but cannot run its first step yet: cancelled then, it is dropped as a job
    // waiting for a place (its peer is told so), not abandoned as one whose work has begun.
    void testJobBegunAtTheEndOfItsWaitIsCancelledAsWaiting()
    {
        using Submitted = ZERB::ResolveTaskPool::Submitted;
        Journal journal;
        std::atomic<bool> released(false);
        ZERB::ResolveTaskPool pool(2, 2, 8);
        pool.start();
        ZERB::ResolveTaskPool::JobId lateId = 0;
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 0, {100}), "a") == Submitted::Queued);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunCount() == 1; }));
        CPPUNIT_ASSERT(pool.submit(blockingJob(journal, 1, released), "b") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 2, {1}), "c", &lateId) == Submitted::Queued);
        // Job 0 goes once its place has been handed on.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::destroyed) == 1; }));
        CPPUNIT_ASSERT(pool.cancel(lateId) == ZERB::ResolveTaskPool::Cancelled::DroppedWaiting);
        CPPUNIT_ASSERT_EQUAL(2, journal.count(&Journal::destroyed));
        released = true;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 2; }));
        CPPUNIT_ASSERT(journal.begunInOrder({0, 1}));
        CPPUNIT_ASSERT_EQUAL(0, journal.count(&Journal::abandoned));
    }

    // Two places, one for each key. Jobs 0 (key a) and 1 (key b) begin at once; job 2 (key a) waits
    // for its key's place, job 3 (key c) for any place. Once 0 and 1 end, 2 and 3 begin, each told
    // before its first step what it waited for (its key's place, or all places); 0 and 1 are told
    // nothing.
    void testJobBegunAfterWaitingIsToldWhatItWaitedFor()
    {
        using Submitted = ZERB::ResolveTaskPool::Submitted;
        using Waited = ZERB::ResolveTaskPool::Waited;
        Journal journal;
        std::atomic<bool> held(true);
        std::atomic<bool> heldForGood(true);
        ZERB::ResolveTaskPool pool(4, 2, 8, 4, 1);
        pool.start();
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 0, held), "a") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 1, held), "b") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 2, heldForGood), "a") == Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(heldJob(journal, 3, heldForGood), "c") == Submitted::Queued);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunAmong({0, 1}); }));
        held = false;
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.begunCount() == 4; }));
        {
            std::lock_guard<std::mutex> hold(journal.lock);
            const std::map<int, Waited> expected{
                {0, Waited::NotAtAll}, {1, Waited::NotAtAll}, {2, Waited::ForItsKeysPlace}, {3, Waited::ForAPlace}};
            CPPUNIT_ASSERT(expected == journal.waited);
            CPPUNIT_ASSERT_EQUAL(2, journal.toldWaited);
        }
        pool.stop();
        CPPUNIT_ASSERT_EQUAL(2, journal.count(&Journal::abandoned));
    }

    // Jobs of one key that wait a minute: one past the places for them is refused (as past its key's,
    // which are all of them); the stop does not wait for
    // them (none is done, and it returns well inside their wait however loaded the machine),
    // abandons each one in progress once and drops the ones not begun; the pool takes nothing more
    // until started again.
    void testStopAbandonsJobsInProgressAtOnce()
    {
        const int kJobWaitMs = 60000;
        Journal journal;
        ZERB::ResolveTaskPool pool(2, 3, 5);
        pool.start();
        for (int i = 0; i < 8; ++i)
            CPPUNIT_ASSERT(pool.submit(waitingJob(journal, i, {kJobWaitMs})) ==
                           ZERB::ResolveTaskPool::Submitted::Queued);
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 8, {})) == ZERB::ResolveTaskPool::Submitted::KeyFull);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::inProgress) == 3; }));
        const auto stopping = Clock::now();
        pool.stop();
        const long long stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count();
        CPPUNIT_ASSERT_MESSAGE(std::to_string(stopMs) + " ms", stopMs < kJobWaitMs / 2);
        CPPUNIT_ASSERT_EQUAL(0, journal.count(&Journal::done));
        CPPUNIT_ASSERT_EQUAL(3, journal.count(&Journal::abandoned));
        CPPUNIT_ASSERT_EQUAL(9, journal.count(&Journal::destroyed));
        CPPUNIT_ASSERT_EQUAL(0, selftest::threadsNamed("ZERB.ResolveTas"));
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 9, {})) == ZERB::ResolveTaskPool::Submitted::Stopped);

        pool.start();
        CPPUNIT_ASSERT(pool.submit(waitingJob(journal, 10, {1})) == ZERB::ResolveTaskPool::Submitted::Queued);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return journal.count(&Journal::done) == 1; }));
    }
};

SELFTEST_SUITE(ResolveTaskPoolTest);
