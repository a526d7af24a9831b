/*
 * Drives the in-memory engine through its handle-based interface and checks results, error codes,
 * error texts and handle numbers exactly. Calls answer 1 for success and 0 for failure. The reason
 * for a failure waits in the engine until it is read, and that first read changes the code, so a
 * test fetches it once, straight after the failing call. Tests build their own engine, most
 * through OpenEngine, which opens project 42 and closes it on the way out. Within one test the
 * calls share the engine's data, so later expectations depend on earlier writes. A registration
 * function at the end hands the suite to the runner.
 */
#include "EngineSuites.h"
#include "MockEngineFixture.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using mocktest::OpenEngine;
using q7ifc::StringRecord;
using q7ifc::Value;

// Holds no state between tests: engines, handles and buffers are locals of the test methods. The
// expected cards, values and element numbers are those of the test project's initial data, so a
// change to that data has to be followed here.
class MockEngineTest : public CppUnit::TestFixture
{
    // A test method runs only if it is listed here; one that is left out still compiles and is
    // silently skipped.
    CPPUNIT_TEST_SUITE(MockEngineTest);
    CPPUNIT_TEST(testOpeningAndClosingTheProject);
    CPPUNIT_TEST(testLastErrorReadsAs202TheSecondTime);
    CPPUNIT_TEST(testEachFailureHasItsCodeAndText);
    CPPUNIT_TEST(testWritesThatFailPartWayKeepTheirEffectsConsistent);
    CPPUNIT_TEST(testViewsAnswerAttributesAndSingleValues);
    CPPUNIT_TEST(testTwoHandlesIterateApart);
    CPPUNIT_TEST(testAssigningTheDefaultRemovesATuple);
    CPPUNIT_TEST(testReadOnlyDataStaysUnchanged);
    CPPUNIT_TEST(testNewLabelGetsTheNextNumberAndLeavesTheSet);
    CPPUNIT_TEST(testSearchOnASetFindsTheNextMemberAndNextContinues);
    CPPUNIT_TEST(testLongTextIsCutAndReadAgainWithTheReturnedLength);
    CPPUNIT_TEST(testErrorTextIsBoundedAndCutAtACharacter);
    CPPUNIT_TEST(testOperationsItDoesNotServeKeepTheLastError);
    CPPUNIT_TEST(testDestroyingWithAProjectOpenThrows);
    CPPUNIT_TEST(testIdentifierAndProcedureHandlesNeverShareANumber);
    CPPUNIT_TEST_SUITE_END();

public:
    // Works on a bare engine instead of OpenEngine, whose constructor and destructor already make
    // the open and close calls that are checked here.
    void testOpeningAndClosingTheProject()
    {
        MockVelmo::VelmoInterface engine;
        // A quoted word first and a trailing blank: the engine accepts this as well as the plain
        // "--as-server" that OpenEngine passes.
        char commandLine[] = "\"any\" --as-server ";
        int project = 0;
        CPPUNIT_ASSERT_EQUAL(1, engine.ProjectOpen(commandLine, &project));
        CPPUNIT_ASSERT_EQUAL(42, project);
        // ProjectOpen and ServerProjectOpen share one project slot, so the second call fails even
        // though it goes through the other entry point.
        CPPUNIT_ASSERT_EQUAL(0, engine.ServerProjectOpen(commandLine, &project));
        int code = 0;
        char text[4096];
        engine.APILastError(&code, text);
        CPPUNIT_ASSERT_EQUAL(172, code);
        CPPUNIT_ASSERT_EQUAL(std::string("Already have a project open"), std::string(text));

        // A close with the wrong handle must leave the project open; the handle created further
        // down would fail otherwise.
        CPPUNIT_ASSERT_EQUAL(0, engine.ProjectClose(41, q7ifc::False));
        engine.APILastError(&code, text);
        CPPUNIT_ASSERT_EQUAL(185, code);
        CPPUNIT_ASSERT_EQUAL(std::string("No project known on this handle"), std::string(text));

        char name[] = "S";
        int handle = -1;
        CPPUNIT_ASSERT_EQUAL(1, engine.IdentifierHandleCreate(name, nullptr, nullptr, 0, &handle));
        CPPUNIT_ASSERT_EQUAL(1, engine.ProjectClose(42, q7ifc::False));
        // Closing 42 again still answers 1, unlike closing the unknown 41 above. Closing is
        // repeatable for the project's own handle.
        CPPUNIT_ASSERT_EQUAL(1, engine.ProjectClose(42, q7ifc::False));
        int card = 0;
        CPPUNIT_ASSERT_EQUAL(0, engine.ValueCard(handle, &card)); // handles die with the project
        // The last error can be read even while no project is open.
        engine.APILastError(&code, text);
        CPPUNIT_ASSERT_EQUAL(111, code);

        // A new open starts from the same data again.
        CPPUNIT_ASSERT_EQUAL(1, engine.ServerProjectOpen(commandLine, &project));
        CPPUNIT_ASSERT_EQUAL(1, engine.IdentifierHandleCreate(name, nullptr, nullptr, 0, &handle));
        // Handle numbering restarts with the project. S had handle 0 before the close too; a
        // counter carried over would give 1 here.
        CPPUNIT_ASSERT_EQUAL(0, handle);
        // The engine is a local, and its destructor throws while a project is open, so the test
        // has to end with a close.
        CPPUNIT_ASSERT_EQUAL(1, engine.ProjectClose(42, q7ifc::False));
    }

    // Reading the last error keeps the text but replaces the code with 202. This is why the other
    // tests call lastError() once per failure and keep the pair if they need both halves.
    void testLastErrorReadsAs202TheSecondTime()
    {
        OpenEngine open;
        int handle = -1;
        CPPUNIT_ASSERT_EQUAL(
            0, open.engine.IdentifierHandleCreate(OpenEngine::writable("Nope"), nullptr, nullptr, 0, &handle));
        const std::string text = "No identifier found by name 'Nope'";
        CPPUNIT_ASSERT(open.lastError() == std::make_pair(101, text));
        CPPUNIT_ASSERT(open.lastError() == std::make_pair(202, text));
    }

    // Runs a table of failing calls against one engine and compares code and text for each row.
    // The text matters as much as the code, since one code covers several causes: 111 stands both
    // for a handle that does not exist and for operations refused on an index.
    void testEachFailureHasItsCodeAndText()
    {
        OpenEngine open;
        q7ifc::IVelmo& e = open.engine;
        // These handles are made up front and shared by the rows. A row that deletes a handle, or
        // needs one that was never reset, opens its own, so the shared ones stay usable further
        // down.
        const int S = open.handle("S");
        const int T = open.handle("T");
        const int SubS = open.handle("SubS");
        const int P = open.handle("P");
        const int D = open.handle("D");
        const int i = open.handle("i");
        const int Factor = open.handle("Factor");
        const int ConstP = open.handle("ConstP");
        const int Nineteen = open.handle("Nineteen");
        const int ProcWithArg = open.procedure("ProcWithArg");

        // One row: a call expected to return 0, and the error it must leave behind. The call is
        // stored, not made, while the table is built; it runs in the loop, so that its error can
        // be read before the next row replaces it.
        struct Case
        {
            const char* what;
            std::function<int()> call;
            int code;
            const char* text;
        };
        // Scratch variables that the lambdas capture by reference. Their contents survive from row
        // to row, so a row has to set the tuple slots and value fields it depends on inside its
        // own lambda.
        int out = 0;
        int tuple[2] = {0, 0};
        Value value = {};
        char buffer[64];
        StringRecord record = {sizeof buffer, buffer};
        // Rows run from top to bottom on the same data. Some change it before they fail: the
        // delete of {2, 3} from SubSub takes 2 out before it stops at 3, so a row added later must
        // not count on 2 being there. The rows for next on an index or a scalar, and for the set
        // search past the end, reset their handle first; without a reset, iteration is refused
        // with 123, as the "next before a reset" row shows.
        const Case cases[] = {
            // clang-format off
            {"unknown identifier", [&] { return e.IdentifierHandleCreate(OpenEngine::writable("X"), nullptr, nullptr, 0, &out); },
             101, "No identifier found by name 'X'"},
            {"unknown procedure",
             [&] { int types[256]; return e.ProcedureHandleCreate(OpenEngine::writable("Y"), &out, &out, types); },
             102, "No procedure found by name 'Y'"},
            {"handle never created", [&] { return e.ValueCard(9999, &out); }, 111, "Identifier handle not valid"},
            {"negative handle", [&] { return e.AttributeType(-3, &out); }, 111, "Identifier handle not valid"},
            {"retrieve on an index", [&] { tuple[0] = 5; return e.ValueRetrieveN(i, tuple, &value); }, 111,
             "cannot retrieve the value of an index"},
            {"assign on an index", [&] { tuple[0] = 5; value.Int = 1; return e.ValueAssignN(i, tuple, &value); }, 111,
             "Cannot assign on an index"},
            {"search on an index", [&] { tuple[0] = 5; return e.ValueSearchN(i, tuple, &value); }, 111,
             "Do not call search on a index!"},
            {"empty on an index", [&] { return e.IdentifierEmpty(i); }, 111, "Do not call empty on an index!"},
            {"next on an index", [&] { e.ValueResetHandle(i); return e.ValueNextN(i, tuple, &value); }, 111,
             "Cannot next on an index"},
            {"card of an index", [&] { return e.ValueCard(i, &out); }, 0, "Index has no card"},
            {"storage of an index", [&] { return e.AttributeStorage(i, &out); }, 0, "Index has no storage type"},
            {"procedure handle", [&] { return e.ProcedureRun(16384 + 99, nullptr, nullptr, &out); }, 113,
             "Procedure handle not valid"},
            {"range of a double parameter", [&] { return e.AttributeElementRange(P, &out); }, 116,
             "Handle not of element parameter or index"},
            {"search on a scalar", [&] { return e.ValueSearchN(Factor, nullptr, &value); }, 121,
             "Do not call search on a scalar!"},
            {"next on a scalar", [&] { e.ValueResetHandle(Factor); return e.ValueNextN(Factor, tuple, &value); }, 182,
             "Do not call next on a scalar!"},
            {"next before a reset", [&] { int n = 5; return e.ValueNextMultiN(open.handle("T"), &n, tuple, &value); },
             123, "Reset first!"},
            {"write to ConstP", [&] { tuple[0] = 5; tuple[1] = 5; value.Double = 1.0; return e.ValueAssignN(ConstP, tuple, &value); },
             125, "Data not writable"},
            {"empty ConstP", [&] { return e.IdentifierEmpty(ConstP); }, 125, "Data not writable"},
            {"write to Nineteen", [&] { value.Double = 1.0; return e.ValueAssignN(Nineteen, nullptr, &value); }, 125,
             "Data not writable"},
            {"label through a subset", [&] { return e.SetElementToName(SubS, 2, &record); }, 127,
             "RootSet call on non-rootset handle"},
            {"new label in a subset", [&] { return e.SetElementNumber(SubS, OpenEngine::writable("x"), 1, &out, &out); },
             129, "Call this on a RootSet!!"},
            {"insert into a parameter", [&] { int element = 2; return e.SetAddElementRecursiveMulti(P, 1, &element); },
             131, "Handle not of set"},
            {"delete from a parameter", [&] { int element = 2; return e.SetDeleteElementMulti(P, 1, &element); }, 131,
             "Handle not of set"},
            {"ordinal in a parameter", [&] { return e.SetOrdinalToElement(P, 1, &out); }, 131,
             "Set call on non-set handle"},
            {"label of an unknown element", [&] { return e.SetElementToName(T, 15, &record); }, 134, "element not in set"},
            {"label of element 1", [&] { return e.SetElementToName(S, 1, &record); }, 134, "element not in set"},
            {"delete a non-member", [&] { int elements[] = {2, 3}; return e.SetDeleteElementMulti(open.handle("SubSub"), 2, elements); },
             134, "element not in set!"},
            {"ordinal beyond the card", [&] { return e.SetOrdinalToElement(T, 14, &out); }, 135, "Ordinal not in Set"},
            {"ordinal 0", [&] { return e.SetOrdinalToElement(T, 0, &out); }, 135, "Ordinal not in Set"},
            {"parameter tuple outside its domain", [&] { tuple[0] = 1; tuple[1] = 5; return e.ValueRetrieveN(P, tuple, &value); },
             139, "Element not in declaration domain"},
            {"set read outside its superset", [&] { tuple[0] = 10002; return e.ValueRetrieveN(SubS, tuple, &value); }, 139,
             "element not in declaration domain"},
            {"set write outside its superset", [&] { tuple[0] = 99; value.Int = 1; return e.ValueAssignN(T, tuple, &value); },
             139, "element not in declaration domain"},
            {"set search outside its superset", [&] { tuple[0] = 99; return e.ValueSearchN(T, tuple, &value); }, 139,
             "Element not in Domain Set"},
            {"element value outside the range", [&] { tuple[0] = 3; value.Int = 20; return e.ValueAssignN(D, tuple, &value); },
             144, "element not in range"},
            {"new element value outside the range", [&] { tuple[0] = 4; value.Int = 20; return e.ValueAssignN(D, tuple, &value); },
             144, "element not in range"},
            {"parameter read without a tuple", [&] { return e.ValueRetrieveN(P, nullptr, &value); }, 139, "no tuple given"},
            {"set search without a tuple", [&] { return e.ValueSearchN(SubS, nullptr, &value); }, 139, "no tuple given"},
            {"set write without a tuple", [&] { value.Int = 1; return e.ValueAssignMultiN(SubS, 1, nullptr, &value); }, 139,
             "no tuple given"},
            {"set search past the last member", [&] { e.ValueResetHandle(SubS); tuple[0] = 15; return e.ValueSearchN(SubS, tuple, &value); },
             145, "Search after last element!"},
            {"parameter search past the last tuple", [&] { tuple[0] = 7; tuple[1] = 8; return e.ValueSearchN(P, tuple, &value); },
             145, "Sought further than last element!"},
            {"delete a handle twice", [&] { int h = open.handle("S"); e.IdentifierHandleDelete(h); return e.IdentifierHandleDelete(h); },
             166, "Incorrect handle"},
            {"delete an unknown procedure handle", [&] { return e.ProcedureHandleDelete(16384 + 99); }, 166,
             "Incorrect handle"},
            {"argument index too large", [&] { return e.ProcedureArgumentHandleCreate(ProcWithArg, 5, &out); }, 168,
             "procedure does not have that many arguments"},
            {"negative argument index", [&] { return e.ProcedureArgumentHandleCreate(ProcWithArg, -1, &out); }, 168,
             "procedure does not have that many arguments"},
            {"invalid argument handle",
             [&] {
                 // The types stay zero, as in OpenEngine::run, and every argument gets the same
                 // unknown handle, so it does not matter which one is looked at first. The text
                 // equals that of a bad handle given to ValueCard, but the code is 168 instead of
                 // 111.
                 int types[5] = {};
                 Value arguments[5] = {};
                 for (Value& argument : arguments)
                     argument.Int = 9999;
                 return e.ProcedureRun(ProcWithArg, types, arguments, &out);
             },
             168, "Identifier handle not valid"},
            // clang-format on
        };
        for (const Case& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, c.call());
            // Kept in a local because code and text are compared separately, and a second
            // lastError() would answer 202.
            const std::pair<int, std::string> error = open.lastError();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.code, error.first);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(c.text), error.second);
        }
        CPPUNIT_ASSERT_EQUAL(3, open.card(D)); // neither out-of-range value was stored
    }

    // A call that handles several elements or tuples is not rolled back when one of them fails:
    // what came before the failing one stays done. The test checks that subsets, cards and
    // versions agree with that partial result.
    void testWritesThatFailPartWayKeepTheirEffectsConsistent()
    {
        OpenEngine open;
        // 4 goes, 3 is no member: the failure leaves 4 gone from SubS and from SubSub below it.
        const int SubS = open.handle("SubS");
        const int SubSub = open.handle("SubSub");
        int elements[] = {4, 3};
        CPPUNIT_ASSERT_EQUAL(0, open.engine.SetDeleteElementMulti(SubS, 2, elements));
        CPPUNIT_ASSERT_EQUAL(134, open.lastError().first);
        // SubS had ten members and only 4 has gone, because the call stopped at 3.
        CPPUNIT_ASSERT_EQUAL(9, open.card(SubS));
        // Deleting from a set also deletes from the subsets below it; otherwise SubSub would keep
        // a 4 that its superset no longer has.
        CPPUNIT_ASSERT((std::vector<int>{2, 6, 10, 12, 14}) == open.tuples(SubSub, 1));

        // The first tuple is written before the second fails; the version shows the change.
        const int P = open.handle("P");
        // Two tuples laid end to end, (9, 9) and (1, 1). Element 1 lies outside P's domain, so the
        // second is refused with 139.
        int tuples[] = {9, 9, 1, 1};
        Value values[2] = {};
        values[0].Double = 2.0;
        values[1].Double = 2.0;
        CPPUNIT_ASSERT_EQUAL(0, open.engine.ValueAssignMultiN(P, 2, tuples, values));
        CPPUNIT_ASSERT_EQUAL(139, open.lastError().first);
        // P starts with two tuples; (9, 9) makes the third.
        CPPUNIT_ASSERT_EQUAL(3, open.card(P));
        // One stored tuple moves the version on by one, from 1 to 2, although the call as a whole
        // returned 0.
        CPPUNIT_ASSERT_EQUAL(2, open.version(P));
    }

    // A view is a handle made with call domains or slices. It answers attributes and reads of
    // single values, but refuses card, assign, next, search and empty.
    void testViewsAnswerAttributesAndSingleValues()
    {
        OpenEngine open;
        q7ifc::IVelmo& e = open.engine;
        // P sliced at its first position (element 5), its second restricted to SubS. Handle 0 reads
        // as no call domain, so it is spent first.
        open.handle("S");
        // One entry per position of P, where 0 means no call domain. SubS can be passed only
        // because its handle is not 0, which the S handle made just before ensures.
        int domains[2] = {0, open.handle("SubS")};
        // The 5 fixes the first position; the 0 leaves the second one free.
        int slices[2] = {5, 0};
        int view = -1;
        CPPUNIT_ASSERT_EQUAL(1, e.IdentifierHandleCreate(OpenEngine::writable("P"), domains, slices, 0, &view));
        int full = 0;
        int sliced = 0;
        CPPUNIT_ASSERT_EQUAL(1, e.AttributeDimension(view, &full, &sliced));
        CPPUNIT_ASSERT_EQUAL(2, full);
        // The full dimension still counts both positions of P, while the sliced one counts what a
        // caller has to supply: 2 - 1 = 1.
        CPPUNIT_ASSERT_EQUAL(1, sliced);
        int type = 0;
        CPPUNIT_ASSERT_EQUAL(1, e.AttributeType(view, &type));
        CPPUNIT_ASSERT_EQUAL(30, type);
        int declared = -1;
        CPPUNIT_ASSERT_EQUAL(1, e.AttributeDeclarationDomain(view, &declared));
        char name[16];
        StringRecord record = {sizeof name, name};
        CPPUNIT_ASSERT_EQUAL(1, e.AttributeName(declared, &record));
        // The domain reported for the remaining position is the call domain given at creation,
        // SubS.
        CPPUNIT_ASSERT_EQUAL(std::string("SubS"), std::string(name));

        int out = 0;
        int tuple[2] = {5, 5};
        Value value = {};
        // A reset is accepted on a view. With it done, the refusal of ValueNextN below cannot be
        // the "Reset first!" of a handle that was never reset.
        CPPUNIT_ASSERT_EQUAL(1, e.ValueResetHandle(view));
        struct Case
        {
            std::function<int()> call;
            const char* text;
        };
        // These refusals carry code 0, so the text alone tells them apart. The comparison is
        // exact, including the blank at the start of the search text.
        const Case cases[] = {
            {[&] { return e.ValueCard(view, &out); }, "getCard not implemented for filtered"},
            {[&] { return e.ValueAssignN(view, tuple, &value); }, "valuesAssign not implemented for filtered"},
            {[&] { return e.ValueNextN(view, tuple, &value); }, "next not implemented for filtered"},
            {[&] { return e.ValueSearchN(view, tuple, &value); }, " search not implemented for filtered"},
            {[&] { return e.IdentifierEmpty(view); }, "empty not implemented for filtered"},
        };
        for (const Case& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, 0, c.call());
            CPPUNIT_ASSERT(open.lastError() == std::make_pair(0, std::string(c.text)));
        }
        // A single value is read through the slice: the view's (5) is P's (5, 5).
        CPPUNIT_ASSERT_EQUAL(1, e.ValueRetrieveN(view, tuple, &value));
        // The view needs one index, so just tuple[0] counts. The refused calls above were handed
        // the same tuple and must have left its 5 in place.
        CPPUNIT_ASSERT_EQUAL(3.0, value.Double);

        // A view holds no data of its own: its version is its base's.
        const int P = open.handle("P");
        int version = -1;
        CPPUNIT_ASSERT_EQUAL(1, e.IdentifierDataVersion(view, &version));
        CPPUNIT_ASSERT_EQUAL(open.version(P), version);
        tuple[0] = 9;
        tuple[1] = 9;
        value.Double = 1.0;
        // Written through P's own handle, not the view. Comparing the versions again afterwards
        // shows that the view follows its base and does not keep the number it had when it was
        // created.
        CPPUNIT_ASSERT_EQUAL(1, e.ValueAssignN(P, tuple, &value));
        CPPUNIT_ASSERT_EQUAL(1, e.IdentifierDataVersion(view, &version));
        CPPUNIT_ASSERT_EQUAL(open.version(P), version);

        // A call domain has to be a live identifier handle. An unknown one makes the creation
        // itself fail, with the same 111 as any other use of such a handle.
        int bad[2] = {9999, 0};
        CPPUNIT_ASSERT_EQUAL(0, e.IdentifierHandleCreate(OpenEngine::writable("P"), bad, slices, 0, &view));
        CPPUNIT_ASSERT_EQUAL(111, open.lastError().first);
    }

    // The iteration position belongs to the handle, not to the identifier: two handles on T are
    // reset, advanced and exhausted independently.
    void testTwoHandlesIterateApart()
    {
        OpenEngine open;
        q7ifc::IVelmo& e = open.engine;
        const int first = open.handle("T");
        const int second = open.handle("T");
        CPPUNIT_ASSERT(first != second);
        int tuples[100];
        Value values[100];
        // The count goes both ways: the capacity in tuples on the way in, the number delivered on
        // the way out. It must therefore be set again before each read.
        int count = 5;
        CPPUNIT_ASSERT_EQUAL(0, e.ValueNextMultiN(first, &count, tuples, values));
        CPPUNIT_ASSERT_EQUAL(123, open.lastError().first);

        CPPUNIT_ASSERT_EQUAL(1, e.ValueResetHandle(first));
        CPPUNIT_ASSERT_EQUAL(1, e.ValueResetHandle(second));
        count = 5;
        CPPUNIT_ASSERT_EQUAL(1, e.ValueNextMultiN(first, &count, tuples, values));
        // The first handle has now taken elements 2 to 6 and stays there while the second one
        // reads the whole set.
        CPPUNIT_ASSERT_EQUAL(5, count);
        count = 100;
        CPPUNIT_ASSERT_EQUAL(1, e.ValueNextMultiN(second, &count, tuples, values));
        // T holds the 13 elements 2 to 14, fewer than the 100 asked for. A short block is a
        // success, not an error.
        CPPUNIT_ASSERT_EQUAL(13, count);
        CPPUNIT_ASSERT_EQUAL(2, tuples[0]);
        CPPUNIT_ASSERT_EQUAL(14, tuples[12]);
        count = 100;
        CPPUNIT_ASSERT_EQUAL(1, e.ValueNextMultiN(second, &count, tuples, values));
        // At the end, a block read succeeds with a count of 0, whereas the single-step ValueNextN
        // just below fails with 124. A loop over blocks has to stop on the count, not on the
        // result.
        CPPUNIT_ASSERT_EQUAL(0, count);
        CPPUNIT_ASSERT_EQUAL(0, e.ValueNextN(second, tuples, values));
        CPPUNIT_ASSERT(open.lastError() == std::make_pair(124, std::string("No next Element")));

        count = 100;
        CPPUNIT_ASSERT_EQUAL(1, e.ValueNextMultiN(first, &count, tuples, values));
        // The first handle goes on from where it stopped: 13 - 5 = 8 elements remain, starting
        // with 7.
        CPPUNIT_ASSERT_EQUAL(8, count);
        CPPUNIT_ASSERT_EQUAL(7, tuples[0]);

        // Deleting one handle leaves the other valid.
        CPPUNIT_ASSERT_EQUAL(1, e.IdentifierHandleDelete(first));
        CPPUNIT_ASSERT_EQUAL(13, open.card(second));
    }

    // Only values that differ from the default are stored. Writing the default over a stored tuple
    // deletes it, so the card drops by one and the version rises by one.
    void testAssigningTheDefaultRemovesATuple()
    {
        struct Case
        {
            const char* name;
            std::vector<int> tuple;
            Value value;
            // The card expected before the write. It shows that the tuple really starts out stored
            // and that the drop comes from this assignment.
            int cardBefore;
        };
        Value zero = {};
        Value empty = {};
        char emptyText[] = "";
        // Length counts the closing null as well, so a text of n bytes takes n + 1.
        empty.Length = 1;
        empty.String = emptyText;
        const Case cases[] = {
            {"P", {5, 5}, zero, 2},        {"IntP", {7, 7}, zero, 2}, {"D", {19}, zero, 3},
            {"SpStrings", {4}, empty, 11}, {"BoolPar", {3}, zero, 4},
        };
        OpenEngine open;
        for (const Case& c : cases)
        {
            const int handle = open.handle(c.name);
            const int version = open.version(handle);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.cardBefore, open.card(handle));
            // The table is const while the engine takes writable pointers, so tuple and value are
            // copied for the call.
            std::vector<int> tuple = c.tuple;
            Value value = c.value;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 1, open.engine.ValueAssignMultiN(handle, 1, tuple.data(), &value));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.cardBefore - 1, open.card(handle));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, version + 1, open.version(handle));
        }
    }

    // A refused write must also have no effect, which the error code alone does not show.
    // Parameter and scalar are therefore read back after the attempts.
    void testReadOnlyDataStaysUnchanged()
    {
        OpenEngine open;
        const int constP = open.handle("ConstP");
        int tuple[2] = {5, 5};
        Value value = {};
        // The value is 0, the default, for a tuple that is stored. Had the write gone through, (5,
        // 5) would have been removed and the card below would be 1.
        CPPUNIT_ASSERT_EQUAL(0, open.engine.ValueAssignN(constP, tuple, &value));
        CPPUNIT_ASSERT_EQUAL(0, open.engine.IdentifierEmpty(constP));
        CPPUNIT_ASSERT_EQUAL(2, open.card(constP));
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueRetrieveN(constP, tuple, &value));
        CPPUNIT_ASSERT_EQUAL(3.0, value.Double);

        const int nineteen = open.handle("Nineteen");
        value.Double = 20.0;
        CPPUNIT_ASSERT_EQUAL(0, open.engine.ValueAssignN(nineteen, nullptr, &value));
        // A scalar has no positions, so the tuple is null. The read overwrites the 20 left in
        // value, so the 19 that follows comes from the engine.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueRetrieveN(nineteen, nullptr, &value));
        CPPUNIT_ASSERT_EQUAL(19.0, value.Double);
        int flags = 0;
        CPPUNIT_ASSERT_EQUAL(1, open.engine.AttributeFlagsGet(nineteen, &flags));
        CPPUNIT_ASSERT_EQUAL(16, flags);
    }

    // Labels and membership are separate. SetElementNumber gives a new label a number, but the
    // element joins the set only when it is added explicitly.
    void testNewLabelGetsTheNextNumberAndLeavesTheSet()
    {
        OpenEngine open;
        const int T = open.handle("T");
        int element = 0;
        // "tree" is already known, so its existing number comes back and nothing is created. The
        // name sits in the single static buffer behind writable(), which the next call overwrites,
        // so one engine call can carry just one such name.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.SetElementNumber(T, OpenEngine::writable("tree"), 1, &element, nullptr));
        CPPUNIT_ASSERT_EQUAL(2, element);
        CPPUNIT_ASSERT_EQUAL(1, open.engine.SetElementNumber(T, OpenEngine::writable("trophy"), 1, &element, nullptr));
        // The highest number in use is 14, so the new label gets 15. The card checked next stays
        // at 13, because the element is not yet a member.
        CPPUNIT_ASSERT_EQUAL(15, element);
        CPPUNIT_ASSERT_EQUAL(13, open.card(T));
        CPPUNIT_ASSERT_EQUAL(std::string("trophy"), open.label(T, 15));
        CPPUNIT_ASSERT_EQUAL(1, open.engine.SetElementNumber(T, OpenEngine::writable("trophy"), 1, &element, nullptr));
        // Asking for the label again returns the same 15 and does not use up a 16.
        CPPUNIT_ASSERT_EQUAL(15, element);

        // Only now can element 15 join T (and a subset of it).
        const int subT = open.handle("subT");
        int added[] = {15, 4};
        // Adding recursively to subT also adds to its superset T, which keeps subT within T.
        CPPUNIT_ASSERT_EQUAL(1, open.engine.SetAddElementRecursiveMulti(subT, 2, added));
        CPPUNIT_ASSERT_EQUAL(9, open.card(subT));
        // T gains just one element: 15 is new, while 4 was already among its 13.
        CPPUNIT_ASSERT_EQUAL(14, open.card(T));
    }

    // A search overwrites the tuple it is given with the position found, and it moves the handle's
    // iteration there, so that a following next delivers the element after it.
    void testSearchOnASetFindsTheNextMemberAndNextContinues()
    {
        OpenEngine open;
        const int SubS = open.handle("SubS"); // 2, 4, 5, 6, 7, 10, 11, ...
        // 8 is not a member, so the search moves on to the next one that is, 10.
        int tuple[1] = {8};
        Value value = {};
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueResetHandle(SubS));
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueSearchN(SubS, tuple, &value));
        CPPUNIT_ASSERT_EQUAL(10, tuple[0]);
        // For a set, the value that comes with an element is its membership, 1.
        CPPUNIT_ASSERT_EQUAL(1, value.Int);
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueNextN(SubS, tuple, &value));
        CPPUNIT_ASSERT_EQUAL(11, tuple[0]);

        // A parameter's search: the first stored tuple at or after the one given.
        const int P = open.handle("P");
        // Tuples are ordered by the first position, then the second. (5, 6) comes after the stored
        // (5, 5), so the search goes on to (7, 7), whose value is 5.
        int pair[2] = {5, 6};
        CPPUNIT_ASSERT_EQUAL(1, open.engine.ValueSearchN(P, pair, &value));
        CPPUNIT_ASSERT_EQUAL(7, pair[0]);
        CPPUNIT_ASSERT_EQUAL(7, pair[1]);
        CPPUNIT_ASSERT_EQUAL(5.0, value.Double);
    }

    // Text calls cut what does not fit and still succeed; the returned length is the size needed,
    // including the closing null. A caller notices the cut by comparing lengths, and then reads
    // again with a buffer of the returned size.
    void testLongTextIsCutAndReadAgainWithTheReturnedLength()
    {
        OpenEngine open;
        q7ifc::IVelmo& e = open.engine;
        const int longSet = open.handle("ThisIsARootSetWithLongNames");
        const int strScalar = open.handle("StrScalar");
        const int spStrings = open.handle("SpStrings");
        struct Case
        {
            const char* what;
            // Brings calls that take a StringRecord and calls that take a Value to one shape, so
            // that a single loop can check them.
            std::function<int(int&, char*)> read; // buffer length in, needed length out
            std::string expected;
        };
        const Case cases[] = {
            {"name",
             [&](int& length, char* buffer) {
                 StringRecord r = {length, buffer};
                 int ok = e.AttributeName(longSet, &r);
                 length = r.Length;
                 return ok;
             },
             "ThisIsARootSetWithLongNames"},
            {"label",
             [&](int& length, char* buffer) {
                 StringRecord r = {length, buffer};
                 int ok = e.SetElementToName(longSet, 5, &r);
                 length = r.Length;
                 return ok;
             },
             "thirteenthousendthreehundredthirtythree"},
            {"scalar",
             [&](int& length, char* buffer) {
                 Value v = {};
                 v.Length = length;
                 v.String = buffer;
                 int ok = e.ValueRetrieveS(strScalar, nullptr, &v);
                 length = v.Length;
                 return ok;
             },
             "This is the initial value of the scalar string parameter"},
            {"parameter",
             [&](int& length, char* buffer) {
                 Value v = {};
                 v.Length = length;
                 v.String = buffer;
                 int tuple = 10;
                 int ok = e.ValueRetrieveS(spStrings, &tuple, &v);
                 length = v.Length;
                 return ok;
             },
             "spaces in a long string"},
            {"empty default",
             [&](int& length, char* buffer) {
                 Value v = {};
                 v.Length = length;
                 v.String = buffer;
                 int ok = e.AttributeDefaultS(spStrings, &v);
                 length = v.Length;
                 return ok;
             },
             ""},
        };
        for (const Case& c : cases)
        {
            const int first = 16;
            // Sixty-four extra bytes behind the stated length, filled with X, so that a write past
            // it lands in memory the test owns and shows up as a changed byte.
            std::vector<char> buffer(first + 64, 'X');
            int length = first;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 1, c.read(length, buffer.data()));
            // The full need is reported even when the text was cut. The 27 characters of the set
            // name give 28, although only 16 bytes were offered.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, static_cast<int>(c.expected.size()) + 1, length);
            for (std::size_t k = first; k < buffer.size(); ++k) // never more than the given length
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 'X', buffer[k]);
            // A text that fitted the first time is complete already, as with the one that needs a
            // length of 1, and is not read again.
            if (length > first)
            {
                // Resized to exactly the returned length, so the second read shows that this
                // number is enough and has no byte to spare.
                buffer.assign(length, 'X');
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 1, c.read(length, buffer.data()));
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.expected, std::string(buffer.data()));
        }
    }

    // The error text is limited to 4096 bytes including its closing null, and the cut never leaves
    // part of a multi-byte UTF-8 character behind.
    void testErrorTextIsBoundedAndCutAtACharacter()
    {
        struct Case
        {
            const char* what;
            std::string character;
            std::size_t expectedLength;
        };
        const std::string prefix = "No identifier found by name '";
        // 4095 - 29 bytes of prefix = 4066: whole for one-byte characters, a cut inside the
        // 1356th three-byte one, which moves back to 1355 of them.
        const Case cases[] = {
            {"ascii", "x", 4095},
            {"three-byte characters", "\xE2\x82\xAC", prefix.size() + 1355 * 3},
        };
        OpenEngine open;
        for (const Case& c : cases)
        {
            std::string name;
            // 5000 repetitions are 5000 or 15000 bytes, so both names overrun the limit and the
            // closing quote of the message is cut off too.
            for (int k = 0; k < 5000; ++k)
                name += c.character;
            int handle = -1;
            CPPUNIT_ASSERT_EQUAL(0, open.engine.IdentifierHandleCreate(&name[0], nullptr, nullptr, 0, &handle));
            // The 64 bytes behind the 4096 are guards; the loop at the end checks that they still
            // hold G.
            std::vector<char> buffer(4096 + 64, 'G');
            int code = 0;
            CPPUNIT_ASSERT_EQUAL(1, open.engine.APILastError(&code, buffer.data()));
            CPPUNIT_ASSERT_EQUAL(101, code);
            const std::string text(buffer.data());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.expectedLength, text.size());
            CPPUNIT_ASSERT_EQUAL(prefix, text.substr(0, prefix.size()));
            // No remainder means that the text after the prefix consists of whole characters.
            CPPUNIT_ASSERT_EQUAL(std::size_t(0), (text.size() - prefix.size()) % c.character.size());
            for (std::size_t k = 4096; k < buffer.size(); ++k)
                CPPUNIT_ASSERT_EQUAL('G', buffer[k]);
        }
    }

    // The two operations called here return 0 without recording an error of their own, so a caller
    // who asks for the reason gets that of an earlier failure.
    void testOperationsItDoesNotServeKeepTheLastError()
    {
        OpenEngine open;
        const int S = open.handle("S");
        int handle = -1;
        // Called only to leave a known error behind. It must not be read before the unserved
        // calls, since the read would turn its 101 into 202.
        open.engine.IdentifierHandleCreate(OpenEngine::writable("Nope"), nullptr, nullptr, 0, &handle);
        int out = 0;
        CPPUNIT_ASSERT_EQUAL(0, open.engine.AttributeCallDomain(S, &out));
        CPPUNIT_ASSERT_EQUAL(0, open.engine.SetElementToOrdinal(S, 2, &out));
        CPPUNIT_ASSERT(open.lastError() == std::make_pair(101, std::string("No identifier found by name 'Nope'")));
    }

    // The engine's destructor throws if a project is still open. OpenEngine avoids this by closing
    // in its own destructor body, which runs before its engine member is destroyed.
    void testDestroyingWithAProjectOpenThrows()
    {
        std::unique_ptr<MockVelmo::VelmoInterface> engine(new MockVelmo::VelmoInterface());
        char commandLine[] = "--as-server";
        int project = 0;
        CPPUNIT_ASSERT_EQUAL(1, engine->ServerProjectOpen(commandLine, &project));
        // Stays empty if nothing is thrown, so the comparison after the catch fails in that case
        // too.
        std::string text;
        try
        {
            // Released and deleted by hand because unique_ptr's own reset and destructor are
            // noexcept: an exception leaving the engine there would end the program instead of
            // reaching the catch.
            delete engine.release();
        }
        catch (const std::runtime_error& failure)
        {
            text = failure.what();
        }
        CPPUNIT_ASSERT_EQUAL(std::string("First close Project!!"), text);

        engine.reset(new MockVelmo::VelmoInterface()); // closed, or never opened: no complaint
        engine->ServerProjectOpen(commandLine, &project);
        engine->ProjectClose(42, q7ifc::False);
        // Goes through the noexcept reset on purpose of the check: an engine that still threw here
        // would terminate the run.
        engine.reset();
    }

    // A long session makes more identifier handles than lie below the first procedure handle
    // (handles are never reused); small spaces reach that border with a few.
    void testIdentifierAndProcedureHandlesNeverShareANumber()
    {
        MockVelmo::TestProj::HandleSpaces spaces;
        // With these borders identifiers get 0 to 3, procedures 4 to 7, and further identifiers
        // continue from 8.
        spaces.procedureBase = 4;
        spaces.identifierContinuation = 8;
        OpenEngine open(spaces);
        MockVelmo::VelmoInterface& e = open.engine;
        std::vector<int> identifiers;
        for (int n = 0; n < 6; ++n)
            identifiers.push_back(open.handle(n % 2 ? "T" : "S"));
        // The fifth handle jumps from 3 to 8, over the procedure range, although no procedure
        // handle exists yet. As the names alternate, 8 belongs to S and 9 to T.
        CPPUNIT_ASSERT((identifiers == std::vector<int>{0, 1, 2, 3, 8, 9}));
        std::vector<int> procedures;
        for (int n = 0; n < 4; ++n)
            procedures.push_back(open.procedure("MainExecution"));
        CPPUNIT_ASSERT((procedures == std::vector<int>{4, 5, 6, 7}));
        int handle = -1;
        int count = -1;
        int types[8];
        // The procedure range has no continuation, so a fifth handle is refused. The code is the
        // 102 of an unknown procedure; only the text says that the handles ran out.
        CPPUNIT_ASSERT_EQUAL(0, e.ProcedureHandleCreate(OpenEngine::writable("MainExecution"), &handle, &count, types));
        CPPUNIT_ASSERT(open.lastError() == std::make_pair(102, std::string("No procedure handle left")));

        // Reads a name back from a bare handle number, for identifiers and procedures alike, to
        // show that a number still leads to what it was created for.
        const auto name = [&](int of) {
            char buffer[32] = "";
            StringRecord record = {sizeof buffer, buffer};
            CPPUNIT_ASSERT_EQUAL(1, e.AttributeName(of, &record));
            return std::string(buffer);
        };
        CPPUNIT_ASSERT_EQUAL(std::string("S"), name(8));
        CPPUNIT_ASSERT_EQUAL(std::string("T"), name(9));
        CPPUNIT_ASSERT_EQUAL(std::string("MainExecution"), name(4));
        int out = 0;
        // A live handle of the other kind is refused like an unknown one: 113 where a procedure is
        // expected, 111 where an identifier is.
        CPPUNIT_ASSERT_EQUAL(0, e.ProcedureRun(8, nullptr, nullptr, &out));
        CPPUNIT_ASSERT_EQUAL(113, open.lastError().first);
        CPPUNIT_ASSERT_EQUAL(0, e.ValueCard(4, &out));
        CPPUNIT_ASSERT_EQUAL(111, open.lastError().first);
        // Deleting through the call for the other kind must fail and leave the handle alive; the
        // matching deletes of 8 and 4 further down still succeed.
        CPPUNIT_ASSERT_EQUAL(0, e.IdentifierHandleDelete(4));
        CPPUNIT_ASSERT_EQUAL(0, e.ProcedureHandleDelete(8));
        CPPUNIT_ASSERT_EQUAL(1, e.IdentifierHandleDelete(8));
        CPPUNIT_ASSERT_EQUAL(0, e.ValueCard(8, &out));
        // Deleting 8 leaves its neighbour 9 valid, just as procedure handle 5 still runs after 4
        // is deleted.
        CPPUNIT_ASSERT_EQUAL(1, e.ValueCard(9, &out));
        CPPUNIT_ASSERT_EQUAL(1, e.ProcedureHandleDelete(4));
        CPPUNIT_ASSERT_EQUAL(0, e.ProcedureRun(4, nullptr, nullptr, &out));
        CPPUNIT_ASSERT_EQUAL(1, e.ProcedureRun(5, nullptr, nullptr, &out));
        // This refusal arrives as an exception, not as a 0 with a last error.
        CPPUNIT_ASSERT_THROW(e.useHandleSpaces({8, 4}), std::invalid_argument);

        // The identifier space ends at the largest int rather than wrapping into the others.
        spaces.identifierContinuation = std::numeric_limits<int>::max() - 1;
        // A second engine next to the first, which is still open. It numbers its own handles,
        // starting again at 0.
        OpenEngine last(spaces);
        for (int expected : {0, 1, 2, 3, spaces.identifierContinuation, std::numeric_limits<int>::max()})
            CPPUNIT_ASSERT_EQUAL(expected, last.handle("S"));
        // The seventh handle has no number left, so the creation fails instead of overflowing.
        CPPUNIT_ASSERT_EQUAL(
            0, last.engine.IdentifierHandleCreate(OpenEngine::writable("S"), nullptr, nullptr, 0, &handle));
        CPPUNIT_ASSERT_EQUAL(std::string("No identifier handle left"), last.lastError().second);
    }
};

} // namespace

// The test class has internal linkage, so other files can reach the suite only through this
// function.
void q7ifc::UnitTest::registerMockEngineTest()
{
    selftest::registerSuite<MockEngineTest>("MockEngineTest");
}
