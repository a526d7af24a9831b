// The procedures' suite over the in-memory engine: arguments, runs, the one active procedure,
// cancelling through the interrupt callback, and closing.
#include "CallGate.h"
#include "ServiceSuites.h"
#include "UnitBaseTest.h"

#include "q7rapilib/Procedure.h"

#include "MockVelmo/VelmoInterface.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace q7rapilib {

namespace {

// One callback call kept as a plain value. The cancelled flag tells which of the two callbacks
// came, and it has to be read first: a cancellation carries neither result nor status, so the
// other two fields then hold fillers.
struct Report
{
    bool cancelled;
    int requestNr;
    int result;
    RAPI::Status status;
};

// Keeps every report; any thread.
class ProcedureCallback : public virtual RAPI::ProcedureCallBackSkeleton
{
public:
    void onProcedureFinished(int const& requestNr, int const& result, RAPI::Status const& status) override
    {
        add(Report{false, requestNr, result, status});
    }

    // The -1 and the default status are fillers. A refused run is also reported with -1, so the
    // result alone does not tell a cancellation from a failure.
    void onProcedureCancelled(int const& requestNr) override { add(Report{true, requestNr, -1, RAPI::Status()}); }

    // The reports once there are count of them; fewer after timeoutMs.
    std::vector<Report> await(size_t count, int timeoutMs) const
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        // The condition is checked under the lock before any waiting, so reports that came in
        // earlier count too. The outcome of the wait is dropped, so callers have to check the size
        // of what they get.
        m_Changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_Reports.size() >= count; });
        // The copy is made while the lock is held, so the caller can read it while other threads
        // go on adding.
        return m_Reports;
    }

    // A count of 0 is met at once, which makes this a locked snapshot without any waiting.
    std::vector<Report> reports() const { return await(0, 0); }

private:
    void add(const Report& report)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Reports.push_back(report);
        m_Changed.notify_all();
    }

    // Mutable, along with the condition variable, because the const readers must lock and wait as
    // well.
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Changed;
    std::vector<Report> m_Reports;
};

// Keeps reports as ProcedureCallback does, and holds each back at its gate while told to, as a
// connection without room holds up the send of a report.
class HoldingReports : public ProcedureCallback
{
public:
    // The gate comes before the recording, so a held report is not yet in reports(). Cancellations
    // are not overridden here and are recorded without passing the gate.
    void onProcedureFinished(int const& requestNr, int const& result, RAPI::Status const& status) override
    {
        gate.pass();
        ProcedureCallback::onProcedureFinished(requestNr, result, status);
    }

    CallGate gate;
};

// Tells only whether the task has ended in time. It does not call get(), so an exception thrown in
// the task stays in the future. A deferred task would never count as ready, which is why the tests
// start theirs with std::launch::async.
bool finishesWithin(std::future<void>& future, int ms)
{
    return future.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

} // namespace

// The tests work on the project held by m_Session. Those that call run() on a procedure that loops
// do so on a second thread, since that call comes back only after a cancel. A test that leaves the
// project closed sets m_ProjectClosed, which tearDown reads.
class ProcedureTest : public UnitBaseTest
{
    CPPUNIT_TEST_SUITE(ProcedureTest);
    CPPUNIT_TEST(testRun);
    CPPUNIT_TEST(testArgs);
    CPPUNIT_TEST(testError);
    CPPUNIT_TEST(testMissingArgumentNames);
    CPPUNIT_TEST(testInterrupt);
    CPPUNIT_TEST(testOneActiveProcedure);
    CPPUNIT_TEST(testCallbackAndCancelBetweenRuns);
    CPPUNIT_TEST(testTerminateCancelsARunningProcedure);
    CPPUNIT_TEST(testCloseProcedureAndSession);
    CPPUNIT_TEST(testReportWaitingToBeSentHoldsNoLock);
    CPPUNIT_TEST_SUITE_END();

public:
    // Every test leaves the engine able to run a procedure again.
    void tearDown() override
    {
        // With the project closed there is no procedure to look up, and the helper's own
        // assertions would fail.
        if (!m_ProjectClosed)
        {
            RAPI::Status status;
            Common::SmartPtr<Procedure> initialization = procedure("MainInitialization");
            Common::SmartPtr<ProcedureCallback> callback(new ProcedureCallback());
            initialization->initProcedure(callback.get(), status);
            initialization->run(1, {});
            // A procedure left active by the test would show up here: this run would be refused
            // and its report would carry RAPI_ERROR instead of RAPI_OK.
            CPPUNIT_ASSERT_EQUAL(size_t(1), callback->reports().size());
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, callback->reports()[0].status.flags);
        }
        UnitBaseTest::tearDown();
    }

    void testRun()
    {
        RAPI::Status status;
        CPPUNIT_ASSERT(getData("P", 1, status));
        Common::SmartPtr<Procedure> execution = procedure("MainExecution");
        Common::SmartPtr<ProcedureCallback> callback(new ProcedureCallback());
        // initProcedure returns the number of arguments: 0 here, 5 for ProcWithArg in testArgs.
        CPPUNIT_ASSERT_EQUAL(0, execution->initProcedure(callback.get(), status));
        execution->run(1, {});
        // Called directly, the report is there when run returns.
        const std::vector<Report> reports = callback->reports();
        CPPUNIT_ASSERT_EQUAL(size_t(1), reports.size());
        CPPUNIT_ASSERT(!reports[0].cancelled);
        CPPUNIT_ASSERT_EQUAL(1, reports[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, reports[0].status.flags);
        CPPUNIT_ASSERT(getData("S", 9, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // No procedure is active after a run: the interrupt poll then asks to stop.
        CPPUNIT_ASSERT(!Procedure::getActiveProcedure());
        CPPUNIT_ASSERT_EQUAL(1, Session::interruptCallback(0));
    }

    void testArgs()
    {
        Common::SmartPtr<Procedure> withArguments = procedure("ProcWithArg");
        Common::SmartPtr<ProcedureCallback> callback(new ProcedureCallback());
        RAPI::Status status;
        CPPUNIT_ASSERT_EQUAL(5, withArguments->initProcedure(callback.get(), status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // Expected values in index order, so the table checks the order of the arguments as well
        // as their types and dimensions.
        const struct
        {
            const char* name;
            int type;
            int dimension;
        } arguments[] = {{"ProcWithArg::InPar", 35, 1},
                         {"ProcWithArg::InScal", 20, 0},
                         {"ProcWithArg::OutSet", 10, 1},
                         {"ProcWithArg::OutPar", 36, 1},
                         {"ProcWithArg::InOutScal", 19, 0}};
        std::vector<std::string> names;
        // run() is given names, not objects. These pointers keep the Data objects referenced until
        // the run has returned.
        std::vector<Common::SmartPtr<Data>> held;
        for (int index = 0; index < 5; ++index)
        {
            // Starts at a value that no row of the table expects, so a call that leaves the type
            // unset fails the comparison below.
            int type = -1;
            std::string name;
            Common::SmartPtr<Data> data(dynamic_cast<Data*>(withArguments->getArgument(index, type, name, status)));
            CPPUNIT_ASSERT(data);
            CPPUNIT_ASSERT_EQUAL(std::string(arguments[index].name), name);
            CPPUNIT_ASSERT_EQUAL(arguments[index].type, type);
            CPPUNIT_ASSERT_EQUAL(type, data->getType());
            CPPUNIT_ASSERT_EQUAL(arguments[index].dimension, data->getDimension());
            names.push_back(name);
            held.push_back(data);
        }
        // The five calls share one status, so this single check covers the whole loop.
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        withArguments->run(3, names);
        const std::vector<Report> reports = callback->reports();
        CPPUNIT_ASSERT_EQUAL(size_t(1), reports.size());
        CPPUNIT_ASSERT_EQUAL(3, reports[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, reports[0].status.flags);
    }

    void testError()
    {
        // Indexes just outside the valid range and far from it. MainExecution has no arguments, so
        // 7 is out of range; ProcWithArg has five, so 0 to 4 are valid and -1 and 5 are the
        // nearest misses. The last row is the smallest int, written as a subtraction because
        // 2147483648 does not fit an int.
        const struct
        {
            const char* procedure;
            int index;
            int code;
        } cases[] = {{"MainExecution", 7, 8},
                     {"ProcWithArg", -1, 8},
                     {"ProcWithArg", 5, 8},
                     {"ProcWithArg", -2147483647 - 1, 8}};
        for (const auto& c : cases)
        {
            RAPI::Status status;
            // Together with "kept" below this is a marker: a failed getArgument must leave both
            // output parameters as they were.
            int type = -5;
            std::string name = "kept";
            CPPUNIT_ASSERT(!procedure(c.procedure)->getArgument(c.index, type, name, status));
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
            // at(0) throws when there is no message, so an empty list ends the test as a failure
            // instead of reading past the end.
            CPPUNIT_ASSERT_EQUAL(c.code, status.messages.at(0).code);
            CPPUNIT_ASSERT_EQUAL(-5, type);
            CPPUNIT_ASSERT_EQUAL(std::string("kept"), name);
        }
        // With the engine closed: nothing, and the status untouched.
        Common::SmartPtr<Procedure> withArguments = procedure("ProcWithArg");
        // The procedure was fetched before the close because the lookup needs an open project;
        // what is tested is an object that outlives it.
        m_Session->closeProject();
        m_ProjectClosed = true;
        RAPI::Status status;
        int type = 0;
        std::string name;
        CPPUNIT_ASSERT(!withArguments->getArgument(0, type, name, status));
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(status.messages.empty());
    }

    void testMissingArgumentNames()
    {
        Common::SmartPtr<Procedure> withArguments = procedure("ProcWithArg");
        Common::SmartPtr<ProcedureCallback> callback(new ProcedureCallback());
        RAPI::Status status;
        withArguments->initProcedure(callback.get(), status);
        std::vector<std::string> names;
        std::vector<Common::SmartPtr<Data>> held;
        for (int index = 0; index < 5; ++index)
        {
            int type = 0;
            std::string name;
            held.push_back(
                Common::SmartPtr<Data>(dynamic_cast<Data*>(withArguments->getArgument(index, type, name, status))));
            names.push_back(name);
        }
        std::vector<std::string> unknown = names;
        // Replaces the fourth of five names, so the list has the right length and only the lookup
        // of that name can fail.
        unknown[3] = "NoSuchData";
        // Two names for five arguments: indexes 0 and 1 are covered and the first one lacking is
        // index 2, hence "argument 2" in the expected text. The count starts at zero.
        withArguments->run(1, {names[0], names[1]});
        withArguments->run(2, unknown);
        // A complete run after two failed ones shows that a failure leaves no procedure active and
        // the object still usable.
        withArguments->run(3, names);
        const std::vector<Report> reports = callback->reports();
        CPPUNIT_ASSERT_EQUAL(size_t(3), reports.size());
        // The text is a fragment searched for within the message, not the whole message.
        const struct
        {
            int result;
            int flags;
            const char* text;
        } expected[] = {
            {-1, RAPI_ERROR, "no name given for argument 2"}, {-1, RAPI_ERROR, "NoSuchData"}, {0, RAPI_OK, ""}};
        for (size_t i = 0; i < 3; ++i)
        {
            // The runs follow one another on this thread, so report i belongs to request i + 1.
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(i) + 1, reports[i].requestNr);
            CPPUNIT_ASSERT_EQUAL(expected[i].flags, reports[i].status.flags);
            if (expected[i].flags == RAPI_OK)
                continue;
            CPPUNIT_ASSERT_EQUAL(expected[i].result, reports[i].result);
            CPPUNIT_ASSERT_EQUAL(8, reports[i].status.messages.at(0).code);
            CPPUNIT_ASSERT_MESSAGE(reports[i].status.messages[0].message,
                                   reports[i].status.messages[0].message.find(expected[i].text) != std::string::npos);
        }
    }

    void testInterrupt()
    {
        Common::SmartPtr<Procedure> loop = procedure("InfiniteLoop");
        Common::SmartPtr<ProcedureCallback> callback(new ProcedureCallback());
        RAPI::Status status;
        loop->initProcedure(callback.get(), status);
        // The loop ends only when cancelled, so it needs a thread of its own. The lambda copies
        // the smart pointer and so holds its own reference while it runs.
        std::future<void> running = std::async(std::launch::async, [loop] { loop->run(11, {}); });
        // It keeps running while the polls answer "go on".
        CPPUNIT_ASSERT(m_Velmo->awaitInfiniteLoopCycleCount(loop->getHandle(), 1000, 5000));
        CPPUNIT_ASSERT(callback->reports().empty());
        loop->cancelRun();
        // The report can arrive before run() has returned, so it is awaited first and the thread
        // after it.
        const std::vector<Report> reports = callback->await(1, 1000);
        CPPUNIT_ASSERT_EQUAL(size_t(1), reports.size());
        CPPUNIT_ASSERT(reports[0].cancelled);
        CPPUNIT_ASSERT_EQUAL(11, reports[0].requestNr);
        CPPUNIT_ASSERT(finishesWithin(running, 1000));
        // Looked at again once run() has returned: the cancellation must not be followed by a
        // second report that the run finished.
        CPPUNIT_ASSERT_EQUAL(size_t(1), callback->reports().size());
        CPPUNIT_ASSERT(!Procedure::getActiveProcedure());
    }

    void testOneActiveProcedure()
    {
        Common::SmartPtr<Procedure> loop = procedure("InfiniteLoop");
        Common::SmartPtr<Procedure> execution = procedure("MainExecution");
        Common::SmartPtr<ProcedureCallback> loopReports(new ProcedureCallback());
        Common::SmartPtr<ProcedureCallback> executionReports(new ProcedureCallback());
        RAPI::Status status;
        loop->initProcedure(loopReports.get(), status);
        execution->initProcedure(executionReports.get(), status);
        std::future<void> running = std::async(std::launch::async, [loop] { loop->run(1, {}); });
        // The loop must be active before the next run is tried. Otherwise MainExecution could
        // start first and would not be refused.
        CPPUNIT_ASSERT(m_Velmo->awaitInfiniteLoopCycleCount(loop->getHandle(), 10, 5000));

        // Another procedure, and the running one itself: refused, each with one report.
        execution->run(2, {});
        // Run on another thread with a time limit, because if this run were accepted it would loop
        // and block the test.
        std::future<void> again = std::async(std::launch::async, [loop] { loop->run(3, {}); });
        CPPUNIT_ASSERT(finishesWithin(again, 5000));
        // Each callback has one report at this point. The loop's is the refusal of request 3, as
        // request 1 is still running and has reported nothing yet.
        for (const Common::SmartPtr<ProcedureCallback>& reports : {executionReports, loopReports})
        {
            const std::vector<Report> refused = reports->reports();
            CPPUNIT_ASSERT_EQUAL(size_t(1), refused.size());
            CPPUNIT_ASSERT_EQUAL(-1, refused[0].result);
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, refused[0].status.flags);
            CPPUNIT_ASSERT_EQUAL(8, refused[0].status.messages.at(0).code);
            // The message names the procedure that is running, not the one refused, so both
            // refusals have the same text.
            CPPUNIT_ASSERT_MESSAGE(refused[0].status.messages[0].message,
                                   refused[0].status.messages[0].message.find(
                                       "procedure 'InfiniteLoop' is already running") != std::string::npos);
        }
        loop->cancelRun();
        CPPUNIT_ASSERT(finishesWithin(running, 5000));
        const std::vector<Report> reports = loopReports->reports();
        CPPUNIT_ASSERT_EQUAL(size_t(2), reports.size());
        // Refusal first, then the cancellation of request 1: the refused second run has not taken
        // the place of the first as the one to cancel.
        CPPUNIT_ASSERT(reports[1].cancelled && reports[1].requestNr == 1);
    }

    void testCallbackAndCancelBetweenRuns()
    {
        Common::SmartPtr<Procedure> execution = procedure("MainExecution");
        Common::SmartPtr<ProcedureCallback> first(new ProcedureCallback());
        Common::SmartPtr<ProcedureCallback> second(new ProcedureCallback());
        RAPI::Status status;
        // Each further initProcedure replaces the callback: request 1 goes to first, request 2 to
        // second and request 3 to nobody, so both lists end with one entry.
        execution->initProcedure(first.get(), status);
        // A cancel with no run in progress does not cancel the next run.
        execution->cancelRun();
        execution->run(1, {});
        execution->initProcedure(second.get(), status);
        execution->run(2, {});
        // Without a callback the run is still done; only its report has nowhere to go.
        execution->initProcedure(nullptr, status);
        execution->run(3, {});
        CPPUNIT_ASSERT_EQUAL(size_t(1), first->reports().size());
        CPPUNIT_ASSERT(!first->reports()[0].cancelled);
        CPPUNIT_ASSERT_EQUAL(size_t(1), second->reports().size());
        CPPUNIT_ASSERT_EQUAL(2, second->reports()[0].requestNr);
    }

    void testTerminateCancelsARunningProcedure()
    {
        Common::SmartPtr<Procedure> loop = procedure("InfiniteLoop");
        Common::SmartPtr<ProcedureCallback> callback(new ProcedureCallback());
        RAPI::Status status;
        loop->initProcedure(callback.get(), status);
        std::future<void> running = std::async(std::launch::async, [loop] { loop->run(4, {}); });
        CPPUNIT_ASSERT(m_Velmo->awaitInfiniteLoopCycleCount(loop->getHandle(), 10, 5000));
        m_Session->terminate();
        // Once run() has returned its report has been delivered, so the snapshot below needs no
        // waiting.
        CPPUNIT_ASSERT(finishesWithin(running, 5000));
        const std::vector<Report> reports = callback->reports();
        CPPUNIT_ASSERT_EQUAL(size_t(1), reports.size());
        CPPUNIT_ASSERT(reports[0].cancelled);
        // The session's close found the engine not loaded through the plug-in; the hook closes it.
        m_Session->closeProject();
        m_ProjectClosed = true;
        // The procedure object is still held here after the project is closed; its handle then
        // reads -2.
        CPPUNIT_ASSERT_EQUAL(-2, loop->getHandle());
    }

    void testCloseProcedureAndSession()
    {
        // Closing the procedure and closing the project race each other, and repeating it gives
        // different interleavings a chance to occur.
        for (int round = 0; round < 10; ++round)
        {
            // The first round uses the project the test started with; each later one needs a new
            // project because the round before closed it.
            if (round > 0)
                reopen();
            Common::SmartPtr<Procedure> execution = procedure("MainExecution");
            // A reopened project numbers its handles afresh: count this round's deletions only.
            const int handle = execution->getHandle();
            const int deletedBefore = m_Velmo->procedureDeletions(handle);
            std::future<void> close = std::async(std::launch::async, [execution] { execution->close(); });
            std::future<void> closeProject = std::async(std::launch::async, [this] { m_Session->closeProject(); });
            CPPUNIT_ASSERT(finishesWithin(close, 5000) && finishesWithin(closeProject, 5000));
            m_ProjectClosed = true;
            // Whichever thread comes first may delete the procedure, and the other must not delete
            // it again. With 1 deletion counted before the round, 2 afterwards is the most
            // allowed.
            CPPUNIT_ASSERT(m_Velmo->procedureDeletions(handle) - deletedBefore <= 1);
        }
    }

    // While a run's report waits to be sent (its own run's, or a refusal's), cancelRun, stopRun
    // and cancelAndAwait of that procedure return at once.
    void testReportWaitingToBeSentHoldsNoLock()
    {
        Common::SmartPtr<Procedure> loop = procedure("InfiniteLoop");
        Common::SmartPtr<Procedure> execution = procedure("MainExecution");
        Common::SmartPtr<ProcedureCallback> loopReports(new ProcedureCallback());
        Common::SmartPtr<HoldingReports> reports(new HoldingReports());
        RAPI::Status status;
        loop->initProcedure(loopReports.get(), status);
        execution->initProcedure(reports.get(), status);
        // The first pass holds the report of a completed run. The second keeps the loop active, so
        // the report held is that of a refusal.
        for (const bool refused : {false, true})
        {
            // The futures are declared outside the inner block on purpose. The destructor of a
            // std::async future waits for its task, so the gate must be open and the loop
            // cancelled before these are destroyed, also when an assertion leaves the block early.
            std::future<void> looping;
            std::future<void> running;
            std::future<void> stopping;
            {
                // Acts only on release, cancelling the loop when the block is left. In the first
                // pass no loop is running, and such a cancel does not carry over to the run of the
                // second pass.
                HeldWhileInScope cancelled([loop](bool hold) {
                    if (!hold)
                        loop->cancelRun();
                });
                HeldWhileInScope held([&](bool hold) { reports->gate.hold(hold); });
                if (refused)
                {
                    looping = std::async(std::launch::async, [loop] { loop->run(1, {}); });
                    CPPUNIT_ASSERT(m_Velmo->awaitInfiniteLoopCycleCount(loop->getHandle(), 10, 5000));
                }
                running = std::async(std::launch::async, [execution] { execution->run(2, {}); });
                // Only when the report is waiting at the gate do the calls below test anything;
                // earlier they would meet a run still in progress.
                CPPUNIT_ASSERT(reports->gate.awaitWaiting());
                // On a thread of its own, so a call that blocks shows up as a timeout and does not
                // hang the test.
                stopping = std::async(std::launch::async, [execution] {
                    execution->cancelRun();
                    execution->stopRun();
                    CPPUNIT_ASSERT(execution->cancelAndAwait(5000));
                });
                CPPUNIT_ASSERT(finishesWithin(stopping, 5000));
                // A failed assertion inside the task throws on that thread and is stored in the
                // future; get() throws it again here, where it fails the test.
                stopping.get();
                if (refused)
                {
                    loop->cancelRun();
                    CPPUNIT_ASSERT(finishesWithin(looping, 5000));
                }
            }
            // The block has ended and the gate is open, so the held report can go out and run()
            // can return.
            CPPUNIT_ASSERT(finishesWithin(running, 5000));
        }
        const std::vector<Report> sent = reports->reports();
        CPPUNIT_ASSERT_EQUAL(size_t(2), sent.size());
        // One report for each pass, in order: the completed run, then the refusal.
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, sent[0].status.flags);
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, sent[1].status.flags);
    }

private:
    Common::SmartPtr<Procedure> procedure(const char* name)
    {
        // getProcedure is given a named string because it takes the name as an in-out parameter.
        std::string inOut = name;
        RAPI::Status status;
        // The cast gives null both for a missing procedure and for an object of another type; the
        // assertion then fails with the name asked for.
        Common::SmartPtr<Procedure> found(dynamic_cast<Procedure*>(m_Session->getProcedure(inOut, status)));
        CPPUNIT_ASSERT_MESSAGE(name, found);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        return found;
    }

    void reopen()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, openMockProject().flags);
        // Reached only if opening succeeded, since a failed assertion throws. After a failed
        // reopen tearDown still sees the project as closed and skips its run.
        m_ProjectClosed = false;
    }
};

void UnitTest::registerProcedureTest()
{
    selftest::registerSuite<ProcedureTest>("ProcedureTest");
}

} // namespace q7rapilib
