// The engine library's C functions as the engine plug-in calls them: the project, handles, the
// wide text protocol, value records, errors and the test option, procedures and the export list.
#include "velmo3/VelmoAPI.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The engine's functions take wchar_t*, so the const is cast away here. The pointer lives as long
// as value: a temporary passed within the call's own expression lasts until that call returns, but
// the result must not be kept beyond it.
wchar_t* text(const std::wstring& value)
{
    return const_cast<wchar_t*>(value.c_str());
}

// One reading of the engine's last error, copied out so that it outlives the buffer it was read
// into.
struct LastError
{
    int code;
    std::wstring text;
};

// Reading has an effect: the next reading gives code 202 with the same text (see
// testErrorsHaveCodeAndBoundedText). A test that needs the code must therefore take it from the
// first reading after the failure.
LastError lastError()
{
    std::vector<wchar_t> buffer(VELMO_LAST_ERROR_SIZE, L'#');
    int code = -1;
    CPPUNIT_ASSERT_EQUAL(1, VelmoAPILastErrorW(&code, buffer.data()));
    return LastError{code, std::wstring(buffer.data())};
}

// The failing call is written as the first argument, so it has run before the error is read. This
// uses up the one reading that carries the code; a lastError() after it is good for the text only.
void assertFailsWith(int result, int code)
{
    CPPUNIT_ASSERT_EQUAL(0, result);
    CPPUNIT_ASSERT_EQUAL(code, lastError().code);
}

// A handle to the whole identifier, with no domains and no slices. Fails the test when the name is
// unknown, so callers can use the result unchecked.
int identifier(const std::wstring& name)
{
    int handle = 0;
    CPPUNIT_ASSERT_EQUAL(1, VelmoIdentifierHandleCreateW(text(name), nullptr, nullptr, 0, &handle));
    return handle;
}

// Starts at -1, so that a call that reports success without writing a value does not pass for a
// card of 0.
int card(int handle)
{
    int value = -1;
    CPPUNIT_ASSERT_EQUAL(1, VelmoValueCard(handle, &value));
    return value;
}

// The data version of an identifier; equal versions before and after a call show that the call
// changed no data.
int version(int handle)
{
    int value = -1;
    CPPUNIT_ASSERT_EQUAL(1, VelmoIdentifierDataVersion(handle, &value));
    return value;
}

// A wide text result with a buffer of the given size, the rest of the storage marked so that a
// write beyond it shows.
struct WideResult
{
    // The engine is told size, while the storage has 64 characters more: with size 5 there are 69,
    // so a write up to 64 characters too long stays inside the vector and is seen by written(). A
    // negative size is passed on in Length but adds no storage.
    explicit WideResult(int size) : storage(64 + std::max(size, 0), L'#'), record()
    {
        record.Length = size;
        record.Buffer = storage.data();
    }
    // Reads up to the first null, so it needs a terminated result. With size 0 nothing is written
    // and the marks have no null after them; such a case must look at storage instead.
    std::wstring text() const { return std::wstring(storage.data()); }
    // How many characters from the start were written (the rest still hold the mark).
    int written() const
    {
        // Finds the last character that is no mark: "a777" and its null fill 0 to 4, so last is 4
        // and the result 5. Untouched storage leaves last at -1 and gives 0.
        int last = -1;
        for (std::size_t i = 0; i < storage.size(); ++i)
            if (storage[i] != L'#')
                last = static_cast<int>(i);
        return last + 1;
    }

    // record.Buffer points into this vector, so its size must not change after construction, and a
    // copied WideResult would still have its record point at the storage of the source.
    std::vector<wchar_t> storage;
    VelmoValueW record;
};

// An input record: Length counts the terminating null, so "fine" gives 5. Buffer borrows the
// characters of value, which must outlive the record; pass a named string, not a temporary.
VelmoValueW wideValue(const std::wstring& value)
{
    VelmoValueW record = {};
    record.Length = static_cast<int>(value.size()) + 1;
    record.Buffer = const_cast<wchar_t*>(value.c_str());
    return record;
}

// The interrupt callback is a plain function without a context argument of the test's own, so what
// it sees goes into these two variables. The test resets the count before each use.
int pollsSeen = 0;
std::thread::id pollingThread;

// Returns 0 for the first four polls and 1 from the fifth on, which asks the engine to stop the
// running procedure.
int stopAfterFivePolls(int)
{
    pollingThread = std::this_thread::get_id();
    return ++pollsSeen >= 5 ? 1 : 0;
}

} // namespace

// Each test starts with a project opened by setUp and ends with tearDown closing whichever project
// is open then. The engine refuses a second project while one is open, so a test that wants
// another command line goes through reopen, and m_Project must always tell whether there is
// something to close.
class EngineLibraryTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(EngineLibraryTest);
    CPPUNIT_TEST(testProjectOpensUnderAnyNameOnce);
    CPPUNIT_TEST(testNoHandleIsZero);
    CPPUNIT_TEST(testTextResultsFollowTheWideProtocol);
    CPPUNIT_TEST(testNonAsciiLabelComesBackUnchanged);
    CPPUNIT_TEST(testNumericRecordsPassUnchanged);
    CPPUNIT_TEST(testLongTextsAreReadAgainWithTheReportedSize);
    CPPUNIT_TEST(testEmptyTextAssignment);
    CPPUNIT_TEST(testMalformedWideTextChangesNothing);
    CPPUNIT_TEST(testErrorsHaveCodeAndBoundedText);
    CPPUNIT_TEST(testTestOptionMakesFailuresReportItsCode);
    CPPUNIT_TEST(testErrorTextsAreNeverNull);
    CPPUNIT_TEST(testProceduresRunOnTheCallingThread);
    CPPUNIT_TEST(testExportsAreExactlyTheListedFunctions);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { open(L"\"p\" --as-server "); }

    // CppUnit also calls this after a failed assertion, so a failing test does not leave its
    // project open for the next one. m_Project is 0 when the test had closed its project and
    // failed before opening another.
    void tearDown() override
    {
        if (m_Project != 0)
            VelmoProjectClose(m_Project, 0);
        m_Project = 0;
    }

    // While a project is open, both open functions fail with 172 and leave the handle they were
    // given at 0. After closing, a project opens even with a path whose folder is made up, and the
    // model's set S has its 10000 elements.
    void testProjectOpensUnderAnyNameOnce()
    {
        CPPUNIT_ASSERT(m_Project != 0);
        int second = 0;
        assertFailsWith(VelmoServerProjectOpenW(text(L"\"other\" --as-server "), &second), 172);
        assertFailsWith(VelmoProjectOpenW(text(L"\"other\""), &second), 172);
        CPPUNIT_ASSERT_EQUAL(0, second);

        reopen(L"\"/no/such/folder/model project.prj\"", false);
        CPPUNIT_ASSERT_EQUAL(10000, card(identifier(L"S")));
    }

    void testNoHandleIsZero()
    {
        const int s = identifier(L"S");
        CPPUNIT_ASSERT(s != 0);
        CPPUNIT_ASSERT_EQUAL(10000, card(s));
        // Many handles in a row for one name: 0 must not turn up later either, not just in the
        // first handle.
        for (int i = 0; i < 1000; ++i)
            CPPUNIT_ASSERT(identifier(L"P") != 0);
        // P has two dimensions, so two domain handles come back; they are used further down to
        // make a view of P with no slice in either position.
        int domains[2] = {0, 0};
        CPPUNIT_ASSERT_EQUAL(1, VelmoAttributeRootDomain(identifier(L"P"), domains));
        CPPUNIT_ASSERT(domains[0] != 0 && domains[1] != 0);

        // 0 names no identifier, so it can mean "no call domain".
        int value = 0;
        assertFailsWith(VelmoValueCard(0, &value), 111);
        int view = 0;
        int slices[2] = {0, 0};
        CPPUNIT_ASSERT_EQUAL(1, VelmoIdentifierHandleCreateW(text(L"P"), domains, slices, 0, &view));
        CPPUNIT_ASSERT(view != 0);

        int procedure = 0;
        int count = -1;
        int types[VELMO_MAX_PROCEDURE_ARGUMENTS] = {};
        CPPUNIT_ASSERT_EQUAL(1, VelmoProcedureHandleCreateW(text(L"MainExecution"), &procedure, &count, types));
        CPPUNIT_ASSERT(procedure != 0);
    }

    void testTextResultsFollowTheWideProtocol()
    {
        const int s = identifier(L"S");
        struct Case
        {
            int length;
            const wchar_t* expected; // what the buffer reads afterwards
            int written;             // characters written
        };
        // Element 7777 is labelled "a7775": 5 characters and the null, so Length comes back as 6
        // whatever the buffer's size. Size 5 holds "a777" and a null, size 1 only the null, and
        // size 0 is not written to at all, so its four marks remain.
        const Case cases[] = {{0, L"####", 0}, {1, L"", 1},      {2, L"a", 2},
                              {5, L"a777", 5}, {6, L"a7775", 6}, {50, L"a7775", 6}};
        for (const Case& c : cases)
        {
            WideResult label(c.length);
            CPPUNIT_ASSERT_EQUAL(1, VelmoSetElementToNameW(s, 7777, &label.record));
            CPPUNIT_ASSERT_EQUAL(6, label.record.Length);
            CPPUNIT_ASSERT_EQUAL(c.written, label.written());
            // Compares without the terminator, which the count of written characters covers: a cut
            // text has length characters written, the last of them the null.
            CPPUNIT_ASSERT(std::equal(c.expected, c.expected + std::wcslen(c.expected), label.storage.begin()));
        }

        // The name has 27 characters, so 28 is reported, and a buffer of 8 gets the first 7 and a
        // null.
        WideResult name(8);
        CPPUNIT_ASSERT_EQUAL(1, VelmoAttributeNameW(identifier(L"ThisIsARootSetWithLongNames"), &name.record));
        CPPUNIT_ASSERT_EQUAL(28, name.record.Length);
        CPPUNIT_ASSERT(name.text() == L"ThisIsA");

        WideResult missing(10);
        assertFailsWith(VelmoSetElementToNameW(s, 10002, &missing.record), 134);
    }

    void testNonAsciiLabelComesBackUnchanged()
    {
        const int t = identifier(L"T");
        // Two-, three- and four-byte characters in UTF-8. With Linux's 32-bit wchar_t this is 10
        // characters, so the size to be reported is 11, which no count of bytes or UTF-16 units
        // would give.
        const std::wstring label = L"Z\u00fcrich \u20ac \U0001D11E";
        int element = 0;
        int created = 0;
        CPPUNIT_ASSERT_EQUAL(1, VelmoSetElementNumberW(t, text(label), 1, &element, &created));
        CPPUNIT_ASSERT_EQUAL(15, element);

        WideResult whole(32);
        CPPUNIT_ASSERT_EQUAL(1, VelmoSetElementToNameW(t, element, &whole.record));
        CPPUNIT_ASSERT(whole.text() == label);
        CPPUNIT_ASSERT_EQUAL(static_cast<int>(label.size()) + 1, whole.record.Length);

        // The size is told in characters, not in the model's bytes.
        WideResult cut(4);
        // Room for 3 characters and the null: the cut falls right after the two-byte u-umlaut,
        // where a cut counted in bytes would come out differently.
        CPPUNIT_ASSERT_EQUAL(1, VelmoSetElementToNameW(t, element, &cut.record));
        CPPUNIT_ASSERT(cut.text() == label.substr(0, 3));
        CPPUNIT_ASSERT_EQUAL(static_cast<int>(label.size()) + 1, cut.record.Length);

        // The same label again must find the element it was given before, not add a second one.
        int again = 0;
        CPPUNIT_ASSERT_EQUAL(1, VelmoSetElementNumberW(t, text(label), 1, &again, &created));
        CPPUNIT_ASSERT_EQUAL(element, again);
    }

    void testNumericRecordsPassUnchanged()
    {
        const int large = identifier(L"Large");
        CPPUNIT_ASSERT_EQUAL(2889, card(large));
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueResetHandle(large));
        // Two element numbers for each value, since Large has two indices, with room for 3000
        // values. The -1 marks show how far the engine wrote.
        std::vector<int> tuples(2 * 3000, -1);
        // The numbers go into the record's first 8 bytes; the pointer half stays as it was.
        wchar_t mark = L'#';
        std::vector<VelmoValueW> values(3000);
        for (VelmoValueW& value : values)
            value.Buffer = &mark;
        // Passes the room in and gets the number of values back: 3000 in, 2889 out.
        int count = 3000;
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueNextMultiW(large, &count, tuples.data(), values.data()));
        CPPUNIT_ASSERT_EQUAL(2889, count);
        struct Run
        {
            int first;
            int count;
            double value;
        };
        int index = 0;
        // The values come as three runs, 2500 + 289 + 100 = 2889, starting at positions 0, 2500
        // and 2789. The tuple is checked at the start of each run, where both elements are the
        // same; the value is checked throughout.
        for (const Run& run : {Run{53, 2500, 3.0}, Run{203, 289, 4.0}, Run{303, 100, 5.0}})
        {
            CPPUNIT_ASSERT_EQUAL(run.first, tuples[2 * index]);
            CPPUNIT_ASSERT_EQUAL(run.first, tuples[2 * index + 1]);
            for (int i = index; i < index + run.count; ++i)
                CPPUNIT_ASSERT_EQUAL(run.value, values[i].Double);
            index += run.count;
        }
        // Covers all 3000 records, both the 2889 filled ones and those beyond them.
        for (const VelmoValueW& value : values)
            CPPUNIT_ASSERT(value.Buffer == &mark);
        CPPUNIT_ASSERT_EQUAL(-1, tuples[2 * 2889]);

        // The scan has reached its end, and a further read is no failure: it returns 1 with a
        // count of 0.
        count = 10;
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueNextMultiW(large, &count, tuples.data(), values.data()));
        CPPUNIT_ASSERT_EQUAL(0, count);

        // Numbers of other kinds: a default, a set's membership, an integer written and read.
        VelmoValueW value = {};
        // A start value that differs from the expected default, so that a call that writes nothing
        // is noticed.
        value.Double = 9.5;
        CPPUNIT_ASSERT_EQUAL(1, VelmoAttributeDefaultW(large, &value));
        CPPUNIT_ASSERT_EQUAL(0.0, value.Double);
        int tuple[2] = {53, 55};
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueRetrieveW(large, tuple, &value));
        CPPUNIT_ASSERT_EQUAL(3.0, value.Double);
        const int intP = identifier(L"IntP");
        // Clears the whole record first, so that no bytes of the 3.0 read before remain beside the
        // integer.
        value = VelmoValueW();
        value.Int = 12;
        int at[2] = {8, 9};
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueAssignW(intP, at, &value));
        // Wipes the 12, so that it can only come back from the engine.
        value.Int = 0;
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueRetrieveW(intP, at, &value));
        CPPUNIT_ASSERT_EQUAL(12, value.Int);
    }

    void testLongTextsAreReadAgainWithTheReportedSize()
    {
        const int strings = identifier(L"SpStrings");
        int ten = 10;
        WideResult shortBuffer(16);
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueRetrieveW(strings, &ten, &shortBuffer.record));
        CPPUNIT_ASSERT_EQUAL(24, shortBuffer.record.Length);
        CPPUNIT_ASSERT(shortBuffer.text() == L"spaces in a lon");
        // The caller's way to a whole text: the first read reports 24 (23 characters and the
        // null), and a second read with exactly that size gets it uncut.
        WideResult again(shortBuffer.record.Length);
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueRetrieveW(strings, &ten, &again.record));
        CPPUNIT_ASSERT(again.text() == L"spaces in a long string");

        // A text longer than any first read of the model: searches and block reads still report
        // its whole size and deliver it whole to a buffer that holds it.
        const std::wstring longText(3000, L'\u00e9');
        VelmoValueW value = wideValue(longText);
        int six = 6;
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueAssignW(strings, &six, &value));
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueResetHandle(strings));
        // Goes in as the element to search from and comes back as the element found; as 6 holds a
        // value, it stays 6.
        int from = 6;
        WideResult found(3001);
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueSearchW(strings, &from, &found.record));
        CPPUNIT_ASSERT_EQUAL(6, from);
        CPPUNIT_ASSERT(found.text() == longText);

        CPPUNIT_ASSERT_EQUAL(1, VelmoValueResetHandle(strings));
        std::vector<WideResult> results;
        // Keeps the results in place while more are added, since the records copied from them
        // point into their storage.
        results.reserve(20);
        std::vector<VelmoValueW> records;
        for (int i = 0; i < 20; ++i)
        {
            results.emplace_back(16);
            // The engine gets this copy, so the new lengths appear in records, while the
            // characters land in the storage of results. Results' own records keep the length 16.
            records.push_back(results.back().record);
        }
        int count = 20;
        int tuples[20] = {};
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueNextMultiW(strings, &count, tuples, records.data()));
        CPPUNIT_ASSERT_EQUAL(12, count);
        for (int j = 0; j < count; ++j)
        {
            const std::wstring got(results[j].storage.data());
            if (tuples[j] == 6)
            {
                // The block read reports the full 3001 although only 15 characters and a null fit
                // into the 16.
                CPPUNIT_ASSERT_EQUAL(3001, records[j].Length);
                CPPUNIT_ASSERT(got == longText.substr(0, 15));
            }
            else if (tuples[j] == 10)
                CPPUNIT_ASSERT_EQUAL(24, records[j].Length);
            else
                CPPUNIT_ASSERT_EQUAL(static_cast<int>(got.size()) + 1, records[j].Length);
        }
        // 12 values came for 20 records, so the first record past them must have kept its length
        // and its buffer its marks.
        CPPUNIT_ASSERT_EQUAL(16, records[12].Length);
        CPPUNIT_ASSERT_EQUAL(0, results[12].written());
    }

    void testEmptyTextAssignment()
    {
        const int scalar = identifier(L"StrScalar");
        // A zeroed record, with length 0 and no buffer, stands for the empty text in an
        // assignment; a read reports the same text with length 1, for its null.
        VelmoValueW empty = {};
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueAssignW(scalar, nullptr, &empty));
        WideResult read(8);
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueRetrieveW(scalar, nullptr, &read.record));
        CPPUNIT_ASSERT_EQUAL(1, read.record.Length);
        CPPUNIT_ASSERT(read.text().empty());
        // The empty text is the default, which is not counted as a value.
        CPPUNIT_ASSERT_EQUAL(0, card(scalar));

        // In a parameter the empty text is the default: the tuple goes.
        const int strings = identifier(L"SpStrings");
        const int before = card(strings);
        int two = 2;
        CPPUNIT_ASSERT_EQUAL(1, VelmoValueAssignW(strings, &two, &empty));
        CPPUNIT_ASSERT_EQUAL(before - 1, card(strings));

        // The default of a string identifier is the empty text too.
        WideResult defaultText(4);
        CPPUNIT_ASSERT_EQUAL(1, VelmoAttributeDefaultW(strings, &defaultText.record));
        CPPUNIT_ASSERT_EQUAL(1, defaultText.record.Length);
        CPPUNIT_ASSERT_EQUAL(1, defaultText.written());
    }

    void testMalformedWideTextChangesNothing()
    {
        // A surrogate on its own is no valid character in 32-bit wide text.
        const std::wstring surrogate(1, static_cast<wchar_t>(0xD800));
        int handle = 0;
        assertFailsWith(VelmoIdentifierHandleCreateW(text(L"S" + surrogate), nullptr, nullptr, 0, &handle), 192);
        // This is the second reading of the error, which still has the text though no longer the
        // code.
        CPPUNIT_ASSERT(lastError().text == L"malformed character");

        const int strings = identifier(L"SpStrings");
        const int before = version(strings);
        const std::wstring good = L"fine";
        // One past 0x10FFFF, the last Unicode code point.
        const std::wstring bad = L"bad" + std::wstring(1, static_cast<wchar_t>(0x110000));
        // The valid text comes first, so an engine that converted and stored value by value would
        // already have changed element 2 before meeting the bad one. The unchanged version shows
        // that the whole block is refused.
        VelmoValueW values[2] = {wideValue(good), wideValue(bad)};
        int tuples[2] = {2, 3};
        assertFailsWith(VelmoValueAssignMultiW(strings, 2, tuples, values), 192);
        CPPUNIT_ASSERT_EQUAL(before, version(strings));
    }

    void testErrorsHaveCodeAndBoundedText()
    {
        int handle = 0;
        // Compared directly and not through assertFailsWith, which would use up the first reading
        // and leave 202 where 101 is expected.
        CPPUNIT_ASSERT_EQUAL(0, VelmoIdentifierHandleCreateW(text(L"NoSuchName"), nullptr, nullptr, 0, &handle));
        LastError error = lastError();
        CPPUNIT_ASSERT_EQUAL(101, error.code);
        CPPUNIT_ASSERT(error.text == L"No identifier found by name 'NoSuchName'");
        error = lastError(); // reading it marks it read, as the model's engine does
        CPPUNIT_ASSERT_EQUAL(202, error.code);
        CPPUNIT_ASSERT(error.text == L"No identifier found by name 'NoSuchName'");

        // One name of one-byte characters and one of two-byte characters (in UTF-8), so that the
        // text is cut to size in both cases.
        for (wchar_t c : {L'x', L'\u00fc'})
        {
            CPPUNIT_ASSERT_EQUAL(
                0, VelmoIdentifierHandleCreateW(text(std::wstring(5000, c)), nullptr, nullptr, 0, &handle));
            // The engine takes no size here and may fill VELMO_LAST_ERROR_SIZE characters, the
            // null included; the 16 marks behind them must survive.
            std::vector<wchar_t> buffer(VELMO_LAST_ERROR_SIZE + 16, L'#');
            int code = 0;
            CPPUNIT_ASSERT_EQUAL(1, VelmoAPILastErrorW(&code, buffer.data()));
            CPPUNIT_ASSERT_EQUAL(101, code);
            const std::size_t length = std::wcslen(buffer.data());
            CPPUNIT_ASSERT(length > 2000 && length <= VELMO_LAST_ERROR_SIZE - 1);
            CPPUNIT_ASSERT(
                std::all_of(buffer.begin() + VELMO_LAST_ERROR_SIZE, buffer.end(), [](wchar_t w) { return w == L'#'; }));
        }

        // Failures the model reports without a code, and functions this engine does not offer.
        int value = 0;
        assertFailsWith(VelmoValueCard(identifier(L"i"), &value), 191);
        CPPUNIT_ASSERT(lastError().text == L"Index has no card");
        assertFailsWith(VelmoAttributeCallDomain(identifier(L"P"), &value), 193);
        assertFailsWith(VelmoSetAddElementW(identifier(L"T"), text(L"new"), &value), 193);
        int procedure = 0;
        int count = 0;
        int types[VELMO_MAX_PROCEDURE_ARGUMENTS] = {};
        CPPUNIT_ASSERT_EQUAL(1, VelmoProcedureHandleCreateW(text(L"MainExecution"), &procedure, &count, types));
        // Uses a procedure handle that was just created, so that the failure comes from the
        // missing function and not from a bad handle.
        assertFailsWith(VelmoProcedureAsyncRunCreateW(procedure, nullptr, nullptr, &value), 193);
    }

    void testTestOptionMakesFailuresReportItsCode()
    {
        // With the option, each failure below gives 201 in place of its own code, while the text
        // still tells the real reason.
        reopen(L"\"/models/my project.prj\" --as-server --test-error-code=201", true);
        int handle = 0;
        CPPUNIT_ASSERT_EQUAL(0, VelmoIdentifierHandleCreateW(text(L"NoSuchName"), nullptr, nullptr, 0, &handle));
        LastError error = lastError();
        CPPUNIT_ASSERT_EQUAL(201, error.code);
        CPPUNIT_ASSERT(error.text == L"No identifier found by name 'NoSuchName'");
        // Without the option this would be 111, and the second open after it 172.
        assertFailsWith(VelmoValueCard(0, &handle), 201);
        assertFailsWith(VelmoServerProjectOpenW(text(L"\"q\" --as-server "), &handle), 201);

        // The option lives as long as its project.
        reopen(L"\"p\" --as-server ", true);
        assertFailsWith(VelmoIdentifierHandleCreateW(text(L"NoSuchName"), nullptr, nullptr, 0, &handle), 101);

        // Closed here because an open project would make the opens below fail with 172 before
        // their options count.
        CPPUNIT_ASSERT_EQUAL(1, VelmoProjectClose(m_Project, 0));
        m_Project = 0;
        // No number, letters, zero, a negative number and a number with something after it: each
        // is refused with 194, and no project is opened, so the next line can be tried at once.
        for (const wchar_t* line : {L"\"p\" --as-server --test-error-code=", L"\"p\" --as-server --test-error-code=abc",
                                    L"\"p\" --as-server --test-error-code=0", L"\"p\" --as-server --test-error-code=-7",
                                    L"\"p\" --as-server --test-error-code=201x"})
        {
            assertFailsWith(VelmoServerProjectOpenW(text(line), &handle), 194);
            CPPUNIT_ASSERT(lastError().text.find(L"invalid engine option") == 0);
        }
        // A project path is never read as an option.
        open(L"\"--test-error-code=7\" --as-server ");
        // The failure has its ordinary code 101, not 7: the quoted first part was taken as the
        // project's path although it looks like an option.
        assertFailsWith(VelmoIdentifierHandleCreateW(text(L"NoSuchName"), nullptr, nullptr, 0, &handle), 101);
    }

    // With no error present the functions give an empty text rather than null, so a caller can
    // read the result without a check.
    void testErrorTextsAreNeverNull()
    {
        for (const wchar_t* result : {VelmoErrorMessageW(0), VelmoErrorCodeW(0), VelmoErrorCategoryW(0),
                                      VelmoErrorFilenameW(0), VelmoErrorNodeW(0, 0), VelmoErrorAttributeNameW(0, 0)})
        {
            CPPUNIT_ASSERT(result != nullptr);
            CPPUNIT_ASSERT_EQUAL(std::size_t(0), std::wcslen(result));
        }
        CPPUNIT_ASSERT_EQUAL(0, VelmoErrorCount());
    }

    void testProceduresRunOnTheCallingThread()
    {
        int procedure = 0;
        int count = -1;
        // One entry more than the most arguments there can be, all marked with -1, so that writing
        // more types than the procedure has shows up.
        std::vector<int> types(VELMO_MAX_PROCEDURE_ARGUMENTS + 1, -1);
        CPPUNIT_ASSERT_EQUAL(1, VelmoProcedureHandleCreateW(text(L"InfiniteLoop"), &procedure, &count, types.data()));
        CPPUNIT_ASSERT_EQUAL(0, count);
        pollsSeen = 0;
        CPPUNIT_ASSERT_EQUAL(1, VelmoInterruptCallbackInstall(stopAfterFivePolls));
        int result = 0;
        // The result is kept and checked only after the callback is removed: a failing assertion
        // throws, and would otherwise leave the callback installed for the tests that follow.
        const int ran = VelmoProcedureRunW(procedure, nullptr, nullptr, &result);
        VelmoInterruptCallbackInstall(nullptr);
        CPPUNIT_ASSERT_EQUAL(1, ran);
        CPPUNIT_ASSERT_EQUAL(1, result);
        // Exactly 5: the engine stops at the first poll that returns 1 and does not ask again.
        CPPUNIT_ASSERT_EQUAL(5, pollsSeen);
        CPPUNIT_ASSERT(pollingThread == std::this_thread::get_id());

        // Arguments are identifier handles in Int.
        CPPUNIT_ASSERT_EQUAL(1, VelmoProcedureHandleCreateW(text(L"ProcWithArg"), &procedure, &count, types.data()));
        CPPUNIT_ASSERT_EQUAL(5, count);
        const int expected[] = {16, 18, 32, 32, 65};
        CPPUNIT_ASSERT(std::equal(expected, expected + 5, types.begin()));
        CPPUNIT_ASSERT_EQUAL(-1, types[5]);
        std::vector<VelmoValueW> arguments(count);
        for (int i = 0; i < count; ++i)
        {
            // Writes the handle straight into the record that is passed to the run, one for each
            // argument position.
            CPPUNIT_ASSERT_EQUAL(1, VelmoProcedureArgumentHandleCreate(procedure, i, &arguments[i].Int));
            CPPUNIT_ASSERT(arguments[i].Int != 0);
        }
        CPPUNIT_ASSERT_EQUAL(1, VelmoProcedureRunW(procedure, types.data(), arguments.data(), &result));

        assertFailsWith(VelmoProcedureHandleCreateW(text(L"NoSuchProcedure"), &procedure, &count, types.data()), 102);
    }

    void testExportsAreExactlyTheListedFunctions()
    {
        std::set<std::string> listed;
// Turns each entry of the function table into an insert of its full name, so the list follows the
// table by itself.
#define VELMO3_NAME(result, name, parameters, arguments) listed.insert("Velmo" #name);
        VELMO3_FUNCTIONS(VELMO3_NAME)
#undef VELMO3_NAME
        CPPUNIT_ASSERT_EQUAL(std::size_t(VELMO3_FUNCTION_COUNT), listed.size());

        std::set<std::string> exported;
        // Lists the symbols the built library defines for others. VELMO3_LIBRARY must be a string
        // literal, as it is joined to the command at compile time.
        FILE* symbols = popen("nm -D --defined-only " VELMO3_LIBRARY, "r");
        CPPUNIT_ASSERT(symbols != nullptr);
        char line[512];
        while (std::fgets(line, sizeof line, symbols))
        {
            char type[8] = {};
            char name[400] = {};
            // A line reads address, type, name. The address is skipped and not counted, hence 2;
            // the widths 7 and 399 leave room for the null in the two arrays.
            if (std::sscanf(line, "%*s %7s %399s", type, name) == 2)
                exported.insert(name);
        }
        // The exit status of the command, so that a failed listing is not taken for a library
        // without exports.
        CPPUNIT_ASSERT_EQUAL(0, pclose(symbols));
        std::vector<std::string> extra;
        // Needs both ranges sorted, which the sets provide. The two differences are taken one each
        // way, to tell an unlisted export from a missing one.
        std::set_difference(exported.begin(), exported.end(), listed.begin(), listed.end(), std::back_inserter(extra));
        std::vector<std::string> missing;
        std::set_difference(listed.begin(), listed.end(), exported.begin(), exported.end(),
                            std::back_inserter(missing));
        // Comparing with an empty string, rather than testing empty(), puts the first offending
        // name into the failure message.
        CPPUNIT_ASSERT_EQUAL(std::string(),
                             extra.empty() ? std::string() : "exported but not listed: " + extra.front());
        CPPUNIT_ASSERT_EQUAL(std::string(),
                             missing.empty() ? std::string() : "listed but not exported: " + missing.front());
    }

private:
    void open(const std::wstring& commandLine)
    {
        m_Project = 0;
        CPPUNIT_ASSERT_EQUAL(1, VelmoServerProjectOpenW(text(commandLine), &m_Project));
        CPPUNIT_ASSERT(m_Project != 0);
    }

    // Closes before it opens, as the engine holds one project at a time. asServer chooses between
    // the two open functions.
    void reopen(const std::wstring& commandLine, bool asServer)
    {
        CPPUNIT_ASSERT_EQUAL(1, VelmoProjectClose(m_Project, 0));
        // Set before the next open, so that if that open fails tearDown does not close the old
        // handle a second time.
        m_Project = 0;
        if (asServer)
            open(commandLine);
        else
        {
            CPPUNIT_ASSERT_EQUAL(1, VelmoProjectOpenW(text(commandLine), &m_Project));
            CPPUNIT_ASSERT(m_Project != 0);
        }
    }

    // The open project's handle, 0 while there is none.
    int m_Project = 0;
};

// Goes into the default registry, the one that TestProgramMain.cpp runs when it is given no
// argument.
CPPUNIT_TEST_SUITE_REGISTRATION(EngineLibraryTest);
