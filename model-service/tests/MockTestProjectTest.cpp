/*
 * Checks a mock engine and its test project by exact numbers: cardinalities, labels, kinds,
 * domains, version counters, deletions, raw handles and procedure runs. The cases open an
 * OpenEngine of their own and look identifiers up by name, and later steps in a case build on what
 * earlier ones changed. The endless procedure needs a second thread: ProcedureRunner runs it while
 * the test thread raises stopRequested, which stopWhenRequested passes on to the engine. That
 * callback and the test share only the two file-level atomics, which the case resets before it
 * installs the callback.
 */
#include "EngineSuites.h"
#include "MockEngineFixture.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include "Common/PlatformThread.h"
#include "Common/Time.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using mocktest::OpenEngine;
using q7ifc::StringRecord;
using q7ifc::Value;

// The interrupt callback of the endless procedure's test: answers 0 until a stop is requested,
// then notes when it first answered otherwise.
std::atomic<bool> stopRequested(false);
// 0 means the callback has not yet asked for a stop; the exchange in stopWhenRequested relies on
// that.
std::atomic<int64_t> stopAnsweredAtUs(0);

// Installed as a plain function pointer, so it can carry no state of its own and works on the
// atomics above.
int stopWhenRequested(int)
{
    if (!stopRequested.load())
        return 0;
    // The exchange succeeds only while the time is still 0, so later calls keep the first answer:
    // with answers at 500 and 900, 500 stays.
    int64_t unset = 0;
    stopAnsweredAtUs.compare_exchange_strong(unset, Common::Time::Now().ToMicroseconds());
    return 1;
}

// Runs one procedure on a thread of its own, as a session's dispatcher thread would.
class ProcedureRunner : public Common::PlatformThread::IDelegate
{
public:
    // Starts the thread at once, so ThreadMain may run before the constructor returns; the fields
    // it uses are set in the initializer list for that reason. A failed Create fails the test by
    // throwing.
    ProcedureRunner(q7ifc::IVelmo& engine, int procedure)
        : m_Engine(engine), m_Procedure(procedure), m_Outcome(-1), m_Result(-1), m_EndedAtUs(0), m_Thread(0)
    {
        CPPUNIT_ASSERT(Common::PlatformThread::Create(0, this, &m_Thread));
    }

    // The thread works on this object's fields, so it has to end before they are destroyed.
    ~ProcedureRunner() override { join(); }

    void ThreadMain() override
    {
        // Runs on the new thread and writes plain fields without a lock; join() is what makes them
        // readable elsewhere.
        m_Outcome = m_Engine.ProcedureRun(m_Procedure, nullptr, nullptr, &m_Result);
        m_EndedAtUs = Common::Time::Now().ToMicroseconds();
    }

    void join()
    {
        // A handle of 0 marks a thread already joined, which lets the destructor call this again
        // after a test has joined by itself.
        if (m_Thread)
            Common::PlatformThread::Join(m_Thread);
        m_Thread = 0;
    }

    // Read these three only after join(): the fields are not atomic, and outcome and result stay
    // -1 until the procedure has returned.
    int outcome() const { return m_Outcome; }
    int result() const { return m_Result; }
    int64_t endedAtUs() const { return m_EndedAtUs; }

private:
    // Held by reference, so the engine must outlive the runner; the test declares the runner in an
    // inner scope.
    q7ifc::IVelmo& m_Engine;
    int m_Procedure;
    int m_Outcome;
    int m_Result;
    int64_t m_EndedAtUs;
    unsigned long m_Thread;
};

class MockTestProjectTest : public CppUnit::TestFixture
{
    // A test method runs only if it is listed here; one that is merely defined below is skipped
    // silently.
    CPPUNIT_TEST_SUITE(MockTestProjectTest);
    CPPUNIT_TEST(testCardinalities);
    CPPUNIT_TEST(testLabels);
    CPPUNIT_TEST(testKindsAndNames);
    CPPUNIT_TEST(testDomainsLeadToTheRootSets);
    CPPUNIT_TEST(testVersionsAreOneAfterOpeningAndTwoAfterAWrite);
    CPPUNIT_TEST(testEmptyingASetEmptiesTheSetsBelowIt);
    CPPUNIT_TEST(testOnlyRawHandlesSeeTuplesOutsideTheCurrentSets);
    CPPUNIT_TEST(testMainExecutionAndMainInitialization);
    CPPUNIT_TEST(testProcWithArgRefusesArgumentsOfAnotherKind);
    CPPUNIT_TEST(testProcWithArgCopiesItsOutputsBack);
    CPPUNIT_TEST(testInfiniteLoopStopsWhenTheCallbackAsks);
    CPPUNIT_TEST_SUITE_END();

public:
    void testCardinalities()
    {
        struct Case
        {
            const char* name;
            int card;
        };
        // clang-format off
        const Case cases[] = {{"S", 10000}, {"T", 13},  {"subT", 7},       {"Large", 2889},  {"D", 3},
                              {"SpStrings", 11}, {"SubS", 10}, {"SubSub", 6}, {"P", 2},  {"ConstP", 2},
                              {"ErrorSet", 13}, {"ThisIsARootSetWithLongNames", 4}, {"PT", 3}, {"BoolPar", 4},
                              {"Factor", 1}, {"StrScalar", 1}, {"ProcWithArg::OutSet", 0}, {"ProcWithArg::InScal", 0}};
        // clang-format on
        OpenEngine open;
        // The name goes along as the message, since a failure inside the loop would otherwise not
        // tell which row it came from.
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.card, open.card(open.handle(c.name)));

        // Large's three runs, first position most significant.
        const std::vector<int> large = open.tuples(open.handle("Large"), 2);
        // The tuples come as one flat vector, two positions each: index 0 is the first position of
        // the first tuple, index 3 the second position of the second.
        CPPUNIT_ASSERT_EQUAL(53, large[0]);
        CPPUNIT_ASSERT_EQUAL(55, large[3]);
        CPPUNIT_ASSERT_EQUAL(393, large[large.size() - 1]);
        CPPUNIT_ASSERT((std::vector<int>{2, 6, 13}) == open.tuples(open.handle("PT"), 1));
    }

    void testLabels()
    {
        OpenEngine open;
        const int S = open.handle("S");
        const int T = open.handle("T");
        // Element numbers begin at 2, so the 10000 elements of S run from 2 (a0) to 10001 (a9999)
        // and the 13 of T from 2 to 14.
        CPPUNIT_ASSERT_EQUAL(std::string("a0"), open.label(S, 2));
        CPPUNIT_ASSERT_EQUAL(std::string("a9999"), open.label(S, 10001));
        CPPUNIT_ASSERT_EQUAL(std::string("tree"), open.label(T, 2));
        CPPUNIT_ASSERT_EQUAL(std::string("type"), open.label(T, 14));

        char buffer[64];
        StringRecord record = {sizeof buffer, buffer};
        // 10002 is one past the last element of S, and the call answers 0 for it.
        CPPUNIT_ASSERT_EQUAL(0, open.engine.SetElementToName(S, 10002, &record));
        const int errorSet = open.handle("ErrorSet");
        // For a set of 13 elements, 2 and 14 would be the first and last number, yet both are
        // refused with 134, although testCardinalities counts 13 in ErrorSet.
        for (int element : {2, 14})
        {
            CPPUNIT_ASSERT_EQUAL(0, open.engine.SetElementToName(errorSet, element, &record));
            CPPUNIT_ASSERT(open.lastError() == std::make_pair(134, std::string("element not in set")));
        }
    }

    void testKindsAndNames()
    {
        struct Case
        {
            const char* name;
            int type;
            // -1 marks an identifier without a storage type, for which AttributeStorage must
            // answer 0.
            int storage;
            int dimension;
            // Can differ from the name used for the lookup: Nineteen is found as such but reports
            // m_Nineteen.
            const char* reportedName;
        };
        const Case cases[] = {
            // clang-format off
            {"S", 1, 3, 1, "S"},           {"SubS", 2, 3, 1, "SubS"},     {"i", 60, -1, 1, "i"},
            {"P", 30, 1, 2, "P"},          {"IntP", 30, 2, 2, "IntP"},    {"BoolPar", 30, 3, 1, "BoolPar"},
            {"D", 31, 2, 1, "D"},          {"SpStrings", 32, 4, 1, "SpStrings"},
            {"EpScalar", 31, 2, 0, "EpScalar"}, {"StrScalar", 32, 4, 0, "StrScalar"},
            {"Nineteen", 30, 1, 0, "m_Nineteen"},
            // clang-format on
        };
        OpenEngine open;
        for (const Case& c : cases)
        {
            const int handle = open.handle(c.name);
            int type = 0;
            CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeType(handle, &type));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.type, type);
            int storage = -1;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.storage >= 0 ? 1 : 0,
                                         open.engine.AttributeStorage(handle, &storage));
            // When the call is expected to fail, only its return value is checked, not what it
            // left in storage.
            if (c.storage >= 0)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.storage, storage);
            // Both dimensions must agree for these handles; scalars such as EpScalar give 0 for
            // each.
            int full = -1;
            int sliced = -1;
            CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeDimension(handle, &full, &sliced));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.dimension, full);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.dimension, sliced);
            char buffer[256];
            StringRecord record = {sizeof buffer, buffer};
            CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeName(handle, &record));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.reportedName), std::string(buffer));
        }
    }

    void testDomainsLeadToTheRootSets()
    {
        struct Case
        {
            const char* name;
            // The declared domain may be an index or a subset, the root is the set at the end of
            // that chain: P is declared over i and j, and both lead to S. Both lists need the same
            // length, because one loop walks them together.
            std::vector<std::string> declared;
            std::vector<std::string> roots;
        };
        const Case cases[] = {
            {"P", {"i", "j"}, {"S", "S"}},
            {"SubSub", {"SubS"}, {"S"}},
            {"PT", {"subr"}, {"T"}},
            {"T", {"T"}, {"T"}},
        };
        OpenEngine open;
        // Handles are compared through their names, which keeps the expected values free of handle
        // numbers.
        auto nameOf = [&](int handle) {
            char buffer[256];
            StringRecord record = {sizeof buffer, buffer};
            CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeName(handle, &record));
            return std::string(buffer);
        };
        for (const Case& c : cases)
        {
            const int handle = open.handle(c.name);
            // Two slots are enough for P, the widest row; for the others the second one is not
            // looked at.
            int domains[2] = {-1, -1};
            CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeDeclarationDomain(handle, domains));
            int roots[2] = {-1, -1};
            CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeRootDomain(handle, roots));
            for (std::size_t k = 0; k < c.declared.size(); ++k)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.declared[k], nameOf(domains[k]));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.roots[k], nameOf(roots[k]));
            }
        }
        int range = -1;
        CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeElementRange(open.handle("EpScalar"), &range));
        CPPUNIT_ASSERT_EQUAL(std::string("ThisIsARootSetWithLongNames"), nameOf(range));
        CPPUNIT_ASSERT_EQUAL(std::string("MainExecution"), nameOf(open.procedure("MainExecution")));
        int argument = -1;
        // Arguments count from 0: after InPar, InScal and OutSet, number 3 is OutPar.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ProcedureArgumentHandleCreate(open.procedure("ProcWithArg"), 3, &argument));
        CPPUNIT_ASSERT_EQUAL(std::string("ProcWithArg::OutPar"), nameOf(argument));
    }

    void testVersionsAreOneAfterOpeningAndTwoAfterAWrite()
    {
        struct Case
        {
            const char* name;
            // Version 0 does not mean empty: Factor has a cardinality of 1 in testCardinalities
            // and still starts at 0.
            int version;
        };
        // clang-format off
        const Case cases[] = {{"S", 1},      {"Large", 1}, {"ConstP", 1}, {"T", 1},          {"subT", 1},
                              {"P", 1},      {"D", 1},     {"StrScalar", 1}, {"SpStrings", 1}, {"BoolScalar", 1},
                              {"Factor", 0}, {"Nineteen", 0}, {"i", 0},   {"ProcWithArg::OutSet", 0}};
        // clang-format on
        OpenEngine open;
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.version, open.version(open.handle(c.name)));

        const int P = open.handle("P");
        int tuple[2] = {9, 9};
        Value value = {};
        value.Double = 2.5;
        // A single assignment takes the version from 1 to 2.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueAssignN(P, tuple, &value));
        CPPUNIT_ASSERT_EQUAL(2, open.version(P));
        const int strScalar = open.handle("StrScalar");
        char text[] = "changed";
        // The length counts the closing zero: 8 for the 7 letters of "changed".
        value.Length = sizeof text;
        value.String = text;
        // A scalar has no positions, so there is no tuple to pass.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueAssignS(strScalar, nullptr, &value));
        CPPUNIT_ASSERT_EQUAL(2, open.version(strScalar));
    }

    void testEmptyingASetEmptiesTheSetsBelowIt()
    {
        OpenEngine open;
        const int T = open.handle("T");
        const int subT = open.handle("subT");
        const int r = open.handle("r");
        // Only T is named here, but subT must end up empty too, with its own version raised from 1
        // to 2.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.IdentifierEmpty(T));
        CPPUNIT_ASSERT_EQUAL(0, open.card(T));
        CPPUNIT_ASSERT_EQUAL(0, open.card(subT));
        CPPUNIT_ASSERT_EQUAL(2, open.version(subT));
        CPPUNIT_ASSERT_EQUAL(1, open.version(r)); // an index over T only sees its version grow

        // Deleting from a set takes the elements out of its subsets as well.
        const int SubS = open.handle("SubS");
        const int SubSub = open.handle("SubSub");
        int gone[] = {4, 5};
        CPPUNIT_ASSERT_EQUAL(1, open.engine.SetDeleteElementMulti(SubS, 2, gone));
        // SubS began with 10 elements and keeps 8, so both 4 and 5 were in it.
        CPPUNIT_ASSERT((std::vector<int>{2, 6, 7, 10, 11, 12, 13, 14}) == open.tuples(SubS, 1));
        // SubSub was not named in the call. It had 6 elements and keeps 5, so it lost one of the
        // two.
        CPPUNIT_ASSERT((std::vector<int>{2, 6, 10, 12, 14}) == open.tuples(SubSub, 1));
    }

    void testOnlyRawHandlesSeeTuplesOutsideTheCurrentSets()
    {
        OpenEngine open;
        const int rawFlag = 4;
        const int PT = open.handle("PT"); // (2), (6), (13) over subT
        // A second handle to the same identifier, opened with the flag, so that both views can be
        // compared after the deletion.
        const int rawPT = open.handle("PT", rawFlag);
        int gone = 6;
        // Takes 6 out of the domain of PT without touching PT itself. The plain handle then shows
        // two tuples while the raw one still counts three: the value is hidden, not erased.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.SetDeleteElementMulti(open.handle("subT"), 1, &gone));
        CPPUNIT_ASSERT((std::vector<int>{2, 13}) == open.tuples(PT, 1));
        CPPUNIT_ASSERT_EQUAL(3, open.card(rawPT));

        Value value = {};
        // PT has one dimension, so the address of a single int serves as its tuple.
        CPPUNIT_ASSERT_EQUAL(0, open.engine.ValueRetrieveN(PT, &gone, &value));
        CPPUNIT_ASSERT_EQUAL(139, open.lastError().first);
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueRetrieveN(rawPT, &gone, &value));
        CPPUNIT_ASSERT_EQUAL(13.37, value.Double);
        // A raw write skips a tuple outside the sets instead of failing.
        value.Double = 1.0;
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueAssignN(rawPT, &gone, &value));
        // The assignment answers 1 even though it stored nothing, so only reading back shows the
        // skip: value holds 1.0 until this call overwrites it with 13.37.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueRetrieveN(rawPT, &gone, &value));
        CPPUNIT_ASSERT_EQUAL(13.37, value.Double);
    }

    void testMainExecutionAndMainInitialization()
    {
        OpenEngine open;
        const int P = open.handle("P");
        const int T = open.handle("T");
        int result = 0;
        CPPUNIT_ASSERT_EQUAL(1, open.run("MainExecution", {}, &result));
        CPPUNIT_ASSERT_EQUAL(1, result);
        // The run fills P from 2 tuples to 10000 and adds one element to T, number 15 after the
        // last one, 14.
        CPPUNIT_ASSERT_EQUAL(10000, open.card(P));
        CPPUNIT_ASSERT_EQUAL(14, open.card(T));
        CPPUNIT_ASSERT_EQUAL(std::string("token"), open.label(T, 15));

        // Brings the cardinalities back to those after opening, but not the label numbering, which
        // the next run depends on.
        CPPUNIT_ASSERT_EQUAL(1, open.run("MainInitialization", {}, &result));
        CPPUNIT_ASSERT_EQUAL(1, result);
        CPPUNIT_ASSERT_EQUAL(2, open.card(P));
        CPPUNIT_ASSERT_EQUAL(13, open.card(T));
        CPPUNIT_ASSERT_EQUAL(7, open.card(open.handle("subT")));
        CPPUNIT_ASSERT_EQUAL(std::string("token"), open.label(T, 15)); // labels stay

        // Always a new label, also when one named "token" exists.
        CPPUNIT_ASSERT_EQUAL(1, open.run("MainExecution", {}));
        CPPUNIT_ASSERT_EQUAL(std::string("token"), open.label(T, 16));
        // 15 stays a gap, because the new label got number 16: thirteen old elements and one new
        // make 14.
        CPPUNIT_ASSERT((std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}) == open.tuples(T, 1));
    }

    void testProcWithArgRefusesArgumentsOfAnotherKind()
    {
        struct Case
        {
            // Only the first argument varies; the other four are the ones
            // testProcWithArgCopiesItsOutputsBack passes with success. P has two dimensions where
            // the accepted PT has one, and SpStrings has one dimension but holds strings.
            const char* first;
            int code;
        };
        const Case cases[] = {{"P", 148}, {"SpStrings", 149}};
        OpenEngine open;
        // Has to exist before the runs, since it is asked afterwards for what they logged.
        selftest::LogCapture log("MockVelmo.VelmoInterface");
        for (const Case& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL(0, open.run("ProcWithArg", {c.first, "EpScalar", "SubS", "D", "Factor"}));
            CPPUNIT_ASSERT(open.lastError() == std::make_pair(c.code, std::string("proc argument incorrect")));
        }
        // One error for each of the two refused runs, and below, no success message from either.
        CPPUNIT_ASSERT_EQUAL(std::size_t(2), log.count(log4cxx::Level::getError(),
                                                       "Caught an exception on execute: proc argument incorrect"));
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), log.count("O well that went fine! "));
        int handle = -1;
        int count = -1;
        // Room for far more arguments than needed; only the first count entries are filled in and
        // compared.
        int types[256] = {};
        CPPUNIT_ASSERT_EQUAL(
            1, open.engine.ProcedureHandleCreate(OpenEngine::writable("ProcWithArg"), &handle, &count, types));
        CPPUNIT_ASSERT_EQUAL(5, count);
        CPPUNIT_ASSERT((std::vector<int>{16, 18, 32, 32, 65}) == std::vector<int>(types, types + 5));
        // Handles count up from 16384 and a refused run uses one as well: the two runs took 16384
        // and 16385, this call gets 16386.
        CPPUNIT_ASSERT_EQUAL(16384 + 2, handle); // two runs above took a handle each
    }

    void testProcWithArgCopiesItsOutputsBack()
    {
        OpenEngine open;
        selftest::LogCapture log("MockVelmo.VelmoInterface");
        int result = 0;
        // The arguments stand for InPar, InScal, OutSet, OutPar and InOutScal, in that order. The
        // last three are written back, so SubS, D and Factor change.
        CPPUNIT_ASSERT_EQUAL(1, open.run("ProcWithArg", {"PT", "EpScalar", "SubS", "D", "Factor"}, &result));
        CPPUNIT_ASSERT_EQUAL(1, result);
        CPPUNIT_ASSERT_EQUAL(std::size_t(1), log.count(log4cxx::Level::getTrace(), "trying to execute the procedure"));
        CPPUNIT_ASSERT_EQUAL(std::size_t(1), log.count(log4cxx::Level::getTrace(), "O well that went fine! "));
        // OutSet = the elements where PT has a value; OutPar = EpScalar's element (5) there.
        CPPUNIT_ASSERT((std::vector<int>{2, 6, 13}) == open.tuples(open.handle("SubS"), 1));
        // The procedure's own OutSet, empty after opening, keeps its result after the run, next to
        // the copy in SubS.
        CPPUNIT_ASSERT((std::vector<int>{2, 6, 13}) == open.tuples(open.handle("ProcWithArg::OutSet"), 1));
        const int D = open.handle("D");
        CPPUNIT_ASSERT((std::vector<int>{2, 6, 13}) == open.tuples(D, 1));
        int tuple = 6;
        Value value = {};
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueRetrieveN(D, &tuple, &value));
        CPPUNIT_ASSERT_EQUAL(5, value.Int);
        // Factor is a scalar, hence the null tuple; it receives the final value of InOutScal.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueRetrieveN(open.handle("Factor"), nullptr, &value));
        CPPUNIT_ASSERT_EQUAL(2.0, value.Double);

        // The declared identifiers themselves may be passed; they are then not copied.
        CPPUNIT_ASSERT_EQUAL(
            1, open.run("ProcWithArg", {"ProcWithArg::InPar", "ProcWithArg::InScal", "ProcWithArg::OutSet",
                                        "ProcWithArg::OutPar", "ProcWithArg::InOutScal"}));
        // With nothing copied in, the second run starts from what InOutScal already held: the
        // first run handed 2.0 to Factor, this one ends at 3.0.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueRetrieveN(open.handle("ProcWithArg::InOutScal"), nullptr, &value));
        CPPUNIT_ASSERT_EQUAL(3.0, value.Double);
    }

    void testInfiniteLoopStopsWhenTheCallbackAsks()
    {
        OpenEngine open;
        selftest::LogCapture log("MockVelmo.Procedures");
        const int loop = open.procedure("InfiniteLoop");
        // These are file-level and outlast the case, so a leftover true would stop the loop at
        // once and a leftover time would block the new one.
        stopRequested = false;
        stopAnsweredAtUs = 0;
        // Must come before the runner, whose constructor already starts the procedure.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.InterruptCallbackInstall(&stopWhenRequested));
        {
            // The inner scope makes sure the thread is joined before the callback is taken away
            // below.
            ProcedureRunner runner(open.engine, loop);
            // Waits until the loop has gone round 1000 times while the callback answers 0, which
            // proves that it was running before the stop; the last number limits the wait.
            CPPUNIT_ASSERT(open.engine.awaitInfiniteLoopCycleCount(loop, 1000, 10000));
            stopRequested = true;
            // The result fields may be read only from here on.
            runner.join();
            // A run stopped by the callback counts as a success, not as an error.
            CPPUNIT_ASSERT_EQUAL(1, runner.outcome());
            CPPUNIT_ASSERT_EQUAL(1, runner.result());
            // Shows that the engine asked after the request. Without this check, a time of 0 would
            // make the difference below meaningless; its ceiling is ten seconds in microseconds.
            CPPUNIT_ASSERT(stopAnsweredAtUs.load() != 0);
            // The stop ended the loop, which never ends otherwise: a ceiling that only says it did not hang.
            CPPUNIT_ASSERT(runner.endedAtUs() - stopAnsweredAtUs.load() <= 10000000);
            CPPUNIT_ASSERT_EQUAL(std::size_t(1), log.count(log4cxx::Level::getTrace(), "Done!"));
        }
        // Null removes the callback. The wait after it asks for 1 << 30 cycles, with a short limit
        // so that the test does not linger.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.InterruptCallbackInstall(nullptr));
        // Nobody runs it now: the wait gives up.
        CPPUNIT_ASSERT(!open.engine.awaitInfiniteLoopCycleCount(loop, 1 << 30, 50));
    }
};

} // namespace

// The fixture sits in an unnamed namespace and cannot be named from other sources, so this
// function is their way to get the suite registered.
void q7ifc::UnitTest::registerMockTestProjectTest()
{
    selftest::registerSuite<MockTestProjectTest>("MockTestProjectTest");
}
