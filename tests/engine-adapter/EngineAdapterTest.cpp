// The engine plug-in over a recording engine library: which engine function each operation calls,
// with which arguments, what it answers, and how text crosses between UTF-8 and wide text.
#include "EngineRecorder.h"

#include "Common/DynamicLib.h"
#include "q7ifc/IVelmo.h"
#include "q7ifc/Velmo3Uco.h"
#include "velmo3/VelmoAPI.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

using q7ifc::IVelmo;
using q7ifc::StringRecord;
using q7ifc::Value;

namespace {

using enginetest::word;

// The size in characters of the wide buffer the engine fills, and in bytes of the buffer a caller
// of APILastError provides. With the terminator, at most 4095 bytes of text come back.
const std::size_t LastErrorSize = 4096;

typedef IVelmo* (*GetInterfaceFunction)();

// The tests compare its address with the one the engine received; the body is there to complete
// the signature.
int interruptCallback(int)
{
    return 0;
}

// Arguments for any operation, distinct per position: numbers count up, pointers point at
// separate cells; texts are non-ASCII, records hold texts and buffers.
class Arguments
{
public:
    // The records point into this object's own buffers and texts, so an Arguments must not be
    // copied and has to outlive the call that uses it.
    Arguments()
    {
        for (int& each : m_Ints)
            each = 2; // a count read through a pointer asks for two records
        for (int k = 0; k < Positions; ++k)
        {
            m_Texts[k] = "t\xc3\xabxt" + std::to_string(k); // "tëxt<k>"
            m_Records[k].Length = static_cast<int>(sizeof m_Buffers[k]);
            m_Records[k].String = m_Buffers[k];
        }
        for (int i = 0; i < ValueCount; ++i)
        {
            m_ValueTexts[i] = "v\xc3\xa4lue" + std::to_string(i); // "välue<i>"
            // Length counts bytes and the terminator: "välue0" takes 7 bytes, so its record says
            // 8.
            m_Values[i].Length = static_cast<int>(m_ValueTexts[i].size()) + 1;
            m_Values[i].String = &m_ValueTexts[i][0];
        }
    }

    // Picks the value by the parameter's static type and its position k, which has to be below
    // Positions. At k = 2 an int is 5, a double 2.5 and a text "tëxt2", so two swapped arguments
    // of one type show up as a mismatch.
    template <class Argument>
    Argument make(int k)
    {
        // The Value* case ignores k and gives the whole array, which serves operations on one
        // record and on several. The last case covers the remaining pointer types with a block of
        // 16 ints per position, so two pointers never share a cell.
        if constexpr (std::is_same_v<Argument, int>)
            return 3 + k;
        else if constexpr (std::is_same_v<Argument, double>)
            return 0.5 + k;
        else if constexpr (std::is_same_v<Argument, char*>)
            return &m_Texts[k][0];
        else if constexpr (std::is_same_v<Argument, StringRecord*>)
            return &m_Records[k];
        else if constexpr (std::is_same_v<Argument, Value*>)
            return m_Values;
        else if constexpr (std::is_same_v<Argument, IVelmo::InterruptCallback>)
            return &interruptCallback;
        else
            return reinterpret_cast<Argument>(&m_Ints[16 * k]);
    }

    // The wide text the engine should receive for the text argument at position k.
    static std::wstring wideText(int k) { return L"t\u00ebxt" + std::to_wstring(k); }

private:
    // Bounds the number of parameters an operation may have, since make indexes the arrays below
    // by position. A longer operation needs a larger number here.
    static const int Positions = 8;
    // Has to cover the counts the operations are given. A count passed by value at position 1 is
    // 4, and one read through a pointer is 2, so the adapter converts up to that many records.
    static const int ValueCount = 8;

    int m_Ints[16 * Positions];
    std::string m_Texts[Positions];
    char m_Buffers[Positions][32];
    StringRecord m_Records[Positions];
    std::string m_ValueTexts[ValueCount];
    Value m_Values[ValueCount];
};

// What each operation of the interface calls, in slot order: the engine function, and whether it
// hands the engine wide copies of its Value records (the S operations) instead of the records.
struct Mapping
{
    const char* operation;
    const char* function; // null: no engine call
    bool convertsValues;
};

// The N and S forms of an operation share one engine function and differ in the last column. The
// order has to follow the operation list, because the test walks both with one index.
const Mapping mappings[] = {
    {"AttributeName", "AttributeNameW", false},
    {"AttributeType", "AttributeType", false},
    {"AttributeStorage", "AttributeStorage", false},
    {"AttributeDefaultN", "AttributeDefaultW", false},
    {"AttributeDefaultS", "AttributeDefaultW", true},
    {"AttributeDimension", "AttributeDimension", false},
    {"AttributeRootDomain", "AttributeRootDomain", false},
    {"AttributeDeclarationDomain", "AttributeDeclarationDomain", false},
    {"AttributeCallDomain", "AttributeCallDomain", false},
    {"AttributeRestriction", "AttributeRestriction", false},
    {"AttributeSlicing", "AttributeSlicing", false},
    {"AttributePermutation", "AttributePermutation", false},
    {"AttributeFlagsSet", "AttributeFlagsSet", false},
    {"AttributeFlagsGet", "AttributeFlagsGet", false},
    {"AttributeFlags", "AttributeFlags", false},
    {"AttributeElementRange", "AttributeElementRange", false},
    {"AttributeCompoundDimension", "AttributeCompoundDimension", false},
    {"AttributeCompoundDomain", "AttributeCompoundDomain", false},
    {"AttributeSetUnit", "AttributeSetUnitW", false},
    {"AttributeGetUnit", "AttributeGetUnitW", false},
    {"IdentifierHandleCreate", "IdentifierHandleCreateW", false},
    {"IdentifierHandleCreatePermuted", "IdentifierHandleCreatePermutedW", false},
    {"IdentifierHandleDelete", "IdentifierHandleDelete", false},
    {"IdentifierEmpty", "IdentifierEmpty", false},
    {"IdentifierCleanup", "IdentifierCleanup", false},
    {"IdentifierUpdate", "IdentifierUpdate", false},
    {"IdentifierDataVersion", "IdentifierDataVersion", false},
    {"ValueCard", "ValueCard", false},
    {"ValueResetHandle", "ValueResetHandle", false},
    {"ValueSearchN", "ValueSearchW", false},
    {"ValueNextN", "ValueNextW", false},
    {"ValueNextMultiN", "ValueNextMultiW", false},
    {"ValueRetrieveN", "ValueRetrieveW", false},
    {"ValueAssignN", "ValueAssignW", false},
    {"ValueAssignMultiN", "ValueAssignMultiW", false},
    {"ValueSearchS", "ValueSearchW", true},
    {"ValueNextS", "ValueNextW", true},
    {"ValueNextMultiS", "ValueNextMultiW", true},
    {"ValueRetrieveS", "ValueRetrieveW", true},
    {"ValueAssignS", "ValueAssignW", true},
    {"ValueAssignMultiS", "ValueAssignMultiW", true},
    {"ValueDoubleToMapval", "ValueDoubleToMapval", false},
    {"ValueMapvalToDouble", "ValueMapvalToDouble", false},
    {"SetElementNumber", "SetElementNumberW", false},
    {"SetAddElement", "SetAddElementW", false},
    {"SetAddElementMulti", "SetAddElementMulti", false},
    {"SetAddElementRecursive", "SetAddElementRecursiveW", false},
    {"SetAddElementRecursiveMulti", "SetAddElementRecursiveMulti", false},
    {"SetDeleteElement", "SetDeleteElement", false},
    {"SetDeleteElementMulti", "SetDeleteElementMulti", false},
    {"SetRenameElement", "SetRenameElementW", false},
    {"SetElementToOrdinal", "SetElementToOrdinal", false},
    {"SetElementToName", "SetElementToNameW", false},
    {"SetOrdinalToElement", "SetOrdinalToElement", false},
    {"SetOrdinalToName", "SetOrdinalToNameW", false},
    {"SetNameToElement", "SetNameToElementW", false},
    {"SetNameToOrdinal", "SetNameToOrdinalW", false},
    {"SetCompoundToTuple", "SetCompoundToTuple", false},
    {"SetTupleToCompound", "SetTupleToCompound", false},
    {"SetAddTupleToCompound", "SetAddTupleToCompound", false},
    {"SetAddTupleToCompoundRecursive", "SetAddTupleToCompoundRecursive", false},
    {"ProcedureHandleCreate", "ProcedureHandleCreateW", false},
    {"ProcedureHandleDelete", "ProcedureHandleDelete", false},
    {"ProcedureArgumentHandleCreate", "ProcedureArgumentHandleCreate", false},
    {"ProcedureRun", "ProcedureRunW", false},
    {"ProcedureAsyncRunCreate", "ProcedureAsyncRunCreateW", false},
    {"ProcedureAsyncRunDelete", "ProcedureAsyncRunDelete", false},
    {"ProcedureAsyncRunStatus", "ProcedureAsyncRunStatus", false},
    {"APIPassMessage", "APIPassMessageW", false},
    {"APIStatus", "APIStatus", false},
    {"APILastError", "APILastErrorW", false},
    {"ProjectOpen", "ProjectOpenW", false},
    {"ServerProjectOpen", "ServerProjectOpenW", false},
    {"ProjectClose", "ProjectClose", false},
    {"ProjectWindow", "ProjectWindow", false},
    {"ProjectInterface", nullptr, false},
    {"ControlGet", "ControlGet", false},
    {"ControlRelease", "ControlRelease", false},
    {"InterruptCallbackInstall", "InterruptCallbackInstall", false},
    {"InterruptPending", "InterruptPending", false},
    {"ThreadAttach", "ThreadAttach", false},
    {"ThreadDetach", "ThreadDetach", false},
};
// Catches a missing or extra row while compiling. A row in the wrong place is caught at run time,
// by comparing the names.
static_assert(sizeof mappings / sizeof mappings[0] == Q7IFC_VELMO_OPERATION_COUNT, "one mapping per operation");

// A wide text result as an engine writes it: Length on entry is the buffer's size in characters
// with the terminator; the text and terminator when it fits, else Length - 1 characters and a
// terminator; on return the size the whole text needs (or the size given).
void writeWide(VelmoValueW* record, const std::wstring& text, int reportedSize)
{
    const int room = record->Length;
    if (room > 0)
    {
        // One place is kept for the terminator: with room for 4, "abcdefgh" becomes "abc" and a
        // terminator. With no room at all the buffer is not touched, so it may be null.
        const std::size_t characters = std::min<std::size_t>(text.size(), static_cast<std::size_t>(room) - 1);
        std::copy(text.begin(), text.begin() + characters, record->Buffer);
        record->Buffer[characters] = L'\0';
    }
    // Set even when nothing was written, since this is how the caller learns what size to bring
    // next time.
    record->Length = reportedSize;
}

// Counts wide characters, not UTF-8 bytes: "äöü" gives 4 here, though it takes 7 bytes with its
// terminator in UTF-8.
int wholeSize(const std::wstring& text)
{
    return static_cast<int>(text.size()) + 1;
}

// The recorder passes the address of each argument, not its value. T is therefore the parameter's
// full type: for an int* parameter argumentAt<int*> yields the pointer, and one more dereference
// reaches the int.
template <class T>
T& argumentAt(void* const* arguments, int k)
{
    return *static_cast<T*>(arguments[k]);
}

// A wide record as the engine received it.
struct WideRecord
{
    int length;
    bool nullBuffer;
    std::wstring text; // Length - 1 characters
};

// Copies the record while the engine call is still running, so the checks made afterwards don't
// depend on how long the adapter keeps its wide buffers.
WideRecord snapshot(const VelmoValueW& record)
{
    WideRecord seen{record.Length, record.Buffer == nullptr, std::wstring()};
    // Length includes the terminator, so 6 means 5 characters. They are taken by count, which
    // keeps a null character inside the text visible to the checks.
    if (record.Buffer && record.Length > 1)
        seen.text.assign(record.Buffer, record.Length - 1);
    return seen;
}

// A caller's text result record with guard bytes after its buffer.
struct NarrowResult
{
    // Allocates 16 bytes beyond the stated length, all filled with '#', so that a write past the
    // buffer can be seen. A negative length is treated as 0 for the storage but still handed on in
    // the record.
    explicit NarrowResult(int length) : storage(static_cast<std::size_t>(std::max(length, 0)) + 16, '#')
    {
        record.Length = length;
        // Points into this object's own storage, so a copied NarrowResult would still refer to the
        // buffer of the one it came from.
        record.String = storage.data();
    }
    std::string bytes(std::size_t count) const { return std::string(storage.data(), count); }
    // Gives the position after the last byte that is no longer '#'. A terminator counts as
    // written, so "a7775" gives 6. Expected texts must not end in '#', which would look untouched.
    std::size_t written() const
    {
        std::size_t last = 0;
        for (std::size_t i = 0; i < storage.size(); ++i)
            if (storage[i] != '#')
                last = i + 1;
        return last;
    }

    std::vector<char> storage;
    StringRecord record;
};

} // namespace

// Opens the recording engine and the plug-in for each test and offers both views of the adapter. A
// test sets the recorder's result, error text or behaviour, calls an operation, and then inspects
// the recorded calls. Since those pile up, a test clears them before each call that it wants to
// check alone.
class EngineAdapterFixture : public CppUnit::TestFixture
{
public:
    void setUp() override
    {
        // The test opens the engine library itself to reach the recorder inside it. The checks
        // rely on the plug-in's calls landing in this same copy.
        CPPUNIT_ASSERT_MESSAGE(m_Engine.lastError(), m_Engine.Open("libvelmo3.so"));
        auto recorderFunction =
            reinterpret_cast<EngineRecorderFunction>(m_Engine.GetProcAddress(ENGINE_RECORDER_FUNCTION));
        // An engine library without the recorder does not export this function, so a wrong search
        // path stops here with a hint rather than in a puzzling check later.
        CPPUNIT_ASSERT_MESSAGE("the recording libvelmo3 comes first on LD_LIBRARY_PATH", recorderFunction);
        m_Recorder = recorderFunction();
        // Tests that set no result expect 1, so they count on the state that this reset leaves
        // behind.
        m_Recorder->reset();
        CPPUNIT_ASSERT_MESSAGE(m_Plugin.lastError(), m_Plugin.Open("libq7uco_ifc.so"));
        auto getInterface = reinterpret_cast<GetInterfaceFunction>(m_Plugin.GetProcAddress("getInterface"));
        CPPUNIT_ASSERT(getInterface);
        m_Interface = getInterface();
        CPPUNIT_ASSERT(m_Interface);
        // The adapter is the object at the interface's address (the derivation shares it).
        CPPUNIT_ASSERT(dynamic_cast<void*>(m_Interface) == m_Interface);
        // A cast from void* adjusts no address, so it is right only while the interface and the
        // adapter start at the same place. The assertion above guards that.
        m_Adapter = static_cast<q7ifc::Velmo3Uco*>(dynamic_cast<void*>(m_Interface));
    }

    void tearDown() override
    {
        // The recorder lives in the engine library, so it has to be used before that library is
        // closed. It is null when setUp stopped early.
        if (m_Recorder)
            m_Recorder->reset();
        // The plug-in goes before the engine library it calls into.
        m_Plugin.Close();
        m_Engine.Close();
    }

protected:
    // Checks that exactly one call was recorded, and to this function. The reference points into
    // the recorder's list, so it must not be used after the list is cleared or another call is
    // recorded.
    const enginetest::RecordedCall& onlyCall(const char* function)
    {
        CPPUNIT_ASSERT_EQUAL(std::size_t(1), m_Recorder->calls.size());
        CPPUNIT_ASSERT_EQUAL(std::string(function), m_Recorder->calls[0].function);
        return m_Recorder->calls[0];
    }

    struct LastError
    {
        int result;
        int code;
        std::string text;
    };

    LastError lastError()
    {
        std::vector<char> text(LastErrorSize, '#');
        // An unlikely start value, so that a code the adapter failed to set does not pass for a
        // real one.
        int code = 12345;
        const int result = m_Interface->APILastError(&code, text.data());
        // Makes sure a terminator was written before the buffer is read as a C string; the fill of
        // '#' contains none.
        CPPUNIT_ASSERT(std::find(text.begin(), text.end(), '\0') != text.end());
        return LastError{result, code, std::string(text.data())};
    }

    // The operation made no engine call, answered 0, and the next APILastError tells the
    // converter's failure with code -1, without asking the engine.
    void assertRefused(int result, const char* text = "malformed character")
    {
        CPPUNIT_ASSERT_EQUAL(0, result);
        // The operation has already run as the argument of this helper, so the caller has to clear
        // the recorded calls before that.
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), m_Recorder->calls.size());
        const LastError error = lastError();
        CPPUNIT_ASSERT_EQUAL(-1, error.code);
        CPPUNIT_ASSERT_EQUAL(std::string(text), error.text);
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), m_Recorder->calls.size());
    }

    Common::DynamicLib m_Engine;
    Common::DynamicLib m_Plugin;
    // Belongs to the engine library and is valid until m_Engine is closed.
    enginetest::EngineRecorder* m_Recorder = nullptr;
    IVelmo* m_Interface = nullptr;
    // The same object as m_Interface, under its own type, through which the tests call the Error
    // operations and ExecutionInterrupt.
    q7ifc::Velmo3Uco* m_Adapter = nullptr;
};

// Checks the routing of the operations: which engine function is reached, that the result comes
// back unchanged, and in what form each argument arrives. The operations of IVelmo are driven by
// the mappings table, the error operations by tables of lambdas.
class EngineOperationTableTest : public EngineAdapterFixture
{
    CPPUNIT_TEST_SUITE(EngineOperationTableTest);
    CPPUNIT_TEST(testEachOperationCallsItsEngineFunctionOnce);
    CPPUNIT_TEST(testErrorOperationsCallTheirEngineFunctions);
    CPPUNIT_TEST(testErrorTextIsKeptPerOperationUntilItsNextCall);
    CPPUNIT_TEST_SUITE_END();

public:
    void testEachOperationCallsItsEngineFunctionOnce()
    {
        int number = 0;
// Expanded once per operation of the list. The first statement compares the names at the current
// row, and the second checks that row and moves on, so a list and table out of step fail at the
// first differing name.
#define CHECK_OPERATION(n, name, parameters, arguments)                                                                \
    CPPUNIT_ASSERT_EQUAL(std::string(#name), std::string(mappings[number].operation));                                 \
    checkOperation(mappings[number++], &IVelmo::name);
        Q7IFC_VELMO_OPERATIONS(CHECK_OPERATION)
#undef CHECK_OPERATION
    }

    void testErrorOperationsCallTheirEngineFunctions()
    {
        q7ifc::Velmo3Uco& adapter = *m_Adapter;
        struct Row
        {
            const char* function;
            // The expected arguments in order, as the 64-bit words the recorder keeps.
            std::vector<std::uint64_t> words;
            std::function<int()> call; // the operation's int result
        };
        // The numbers differ from row to row, and within a row of two, so a swapped or misdirected
        // argument cannot match by chance.
        const Row rows[] = {
            {"ErrorStatus", {}, [&] { return adapter.ErrorStatus(); }},
            {"ErrorCount", {}, [&] { return adapter.ErrorCount(); }},
            {"ErrorSeverity", {4}, [&] { return adapter.ErrorSeverity(4); }},
            {"ErrorNumberOfLocations", {5}, [&] { return adapter.ErrorNumberOfLocations(5); }},
            {"ErrorLine", {6, 7}, [&] { return adapter.ErrorLine(6, 7); }},
            {"ErrorColumn", {8}, [&] { return adapter.ErrorColumn(8); }},
            {"ErrorDelete", {9}, [&] { return adapter.ErrorDelete(9); }},
            {"ErrorClear", {}, [&] { return adapter.ErrorClear(); }},
            {"ExecutionInterrupt", {}, [&] { return adapter.ExecutionInterrupt(); }},
        };
        for (const Row& row : rows)
            for (int result : {1, 0, 7, -1})
            {
                m_Recorder->calls.clear();
                m_Recorder->result = result;
                CPPUNIT_ASSERT_EQUAL_MESSAGE(row.function, result, row.call());
                CPPUNIT_ASSERT(onlyCall(row.function).words == row.words);
            }

        struct TextRow
        {
            const char* function;
            std::vector<std::uint64_t> words;
            std::function<const char*()> call;
        };
        // These operations return text instead of a number: the engine gives wide text, and the
        // adapter answers in UTF-8.
        const TextRow textRows[] = {
            {"ErrorMessageW", {11}, [&] { return adapter.ErrorMessage(11); }},
            {"ErrorCodeW", {12}, [&] { return adapter.ErrorCode(12); }},
            {"ErrorCategoryW", {13}, [&] { return adapter.ErrorCategory(13); }},
            {"ErrorFilenameW", {14}, [&] { return adapter.ErrorFilename(14); }},
            {"ErrorNodeW", {15, 16}, [&] { return adapter.ErrorNode(15, 16); }},
            {"ErrorAttributeNameW", {17, 18}, [&] { return adapter.ErrorAttributeName(17, 18); }},
        };
        for (const TextRow& row : textRows)
            for (const wchar_t* text : {L"Z\u00fcrich \u20ac \U0001D11E", L""})
            {
                m_Recorder->calls.clear();
                m_Recorder->errorText = text;
                // An empty engine text has to come back as an empty string and not as null,
                // because std::string is built from the pointer.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(row.function,
                                             std::string(text[0] ? "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9d\x84\x9e" : ""),
                                             std::string(row.call()));
                CPPUNIT_ASSERT(onlyCall(row.function).words == row.words);
            }

        // ErrorRaise converts both texts (an empty one to an empty wide text) and hands back the
        // engine's result; a text that does not convert is refused.
        m_Recorder->calls.clear();
        m_Recorder->result = 7;
        // The result 7 set above has to come back, so a successful conversion does not replace the
        // engine's answer with one of its own.
        CPPUNIT_ASSERT_EQUAL(7, adapter.ErrorRaise(3, "\xc3\xa4rger", ""));
        const enginetest::RecordedCall& raise = onlyCall("ErrorRaiseW");
        CPPUNIT_ASSERT_EQUAL(std::uint64_t(3), raise.words[0]);
        CPPUNIT_ASSERT(raise.isText[1] && raise.texts[1] == L"\u00e4rger");
        CPPUNIT_ASSERT(raise.isText[2] && raise.texts[2].empty());
        // assertRefused expects no recorded call, so the successful one above has to go first. The
        // reference raise is dead from here on.
        m_Recorder->calls.clear();
        // The first text is good and the second cannot be UTF-8, so converting one of the two is
        // not enough to reach the engine.
        assertRefused(adapter.ErrorRaise(3, "fine", "\xff"));
    }

    void testErrorTextIsKeptPerOperationUntilItsNextCall()
    {
        m_Recorder->errorText = L"first";
        const char* first = m_Adapter->ErrorMessage(1);
        m_Recorder->errorText = L"the second text, longer than the first";
        const char* code = m_Adapter->ErrorCode(1);
        // Read after ErrorCode ran, so the two operations cannot share one buffer. It also has to
        // be read before the next ErrorMessage, which may replace the text behind the pointer.
        CPPUNIT_ASSERT_EQUAL(std::string("first"), std::string(first));
        const char* second = m_Adapter->ErrorMessage(2);
        CPPUNIT_ASSERT_EQUAL(std::string("the second text, longer than the first"), std::string(second));
        // The text from ErrorCode is still intact after another ErrorMessage call.
        CPPUNIT_ASSERT_EQUAL(std::string(second), std::string(code));

        // The one operation allowed to throw: it says why, and stops at the engine's bad text.
        m_Recorder->errorText = std::wstring(L"ok") + wchar_t(0xD800) + L"rest";
        try
        {
            m_Adapter->ErrorMessage(3);
            // Reached when nothing was thrown. The failure it raises is a CppUnit exception, which
            // is not a std::runtime_error, so the handler below does not swallow it.
            CPPUNIT_FAIL("an unconvertible error text throws");
        }
        catch (const std::runtime_error& error)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("malformed character"), std::string(error.what()));
        }
    }

private:
    // The parameter types are deduced from the member pointer, so one template fits operations of
    // any signature. It builds matching arguments, makes the call and compares what the recorder
    // saw, position by position.
    template <class... Parameters>
    void checkOperation(const Mapping& mapping, int (IVelmo::*operation)(Parameters...))
    {
        for (int result : {1, 0, 7, -1})
        {
            // Built anew for each result, because an operation may write into the buffers and
            // change the Length of the records it was given.
            Arguments source;
            m_Recorder->calls.clear();
            m_Recorder->result = result;
            std::tuple<Parameters...> arguments =
                makeArguments<Parameters...>(source, std::index_sequence_for<Parameters...>());
            // The lambda receives copies of the arguments, so the tuple still holds the same
            // pointers and numbers for the comparison below.
            const int answered =
                std::apply([&](auto... each) { return (m_Interface->*operation)(each...); }, arguments);
            const std::string context = std::string(mapping.operation) + " answering " + std::to_string(result);

            // An operation without an engine function answers 0 whatever result the recorder was
            // told to give.
            if (!mapping.function)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(context, 0, answered);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::size_t(0), m_Recorder->calls.size());
                continue;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, result, answered);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::size_t(1), m_Recorder->calls.size());
            const enginetest::RecordedCall& call = m_Recorder->calls[0];
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, std::string(mapping.function), call.function);
            // The engine function takes as many arguments as the operation, so positions can be
            // compared one to one.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(context, sizeof...(Parameters), call.words.size());

            std::size_t position = 0;
            // A fold over the comma operator runs from left to right, so position counts in step
            // with the arguments.
            std::apply([&](auto... each) { (checkArgument(context, mapping, call, position++, each), ...); },
                       arguments);
        }
    }

    template <class... Parameters, std::size_t... Positions>
    static std::tuple<Parameters...> makeArguments(Arguments& source, std::index_sequence<Positions...>)
    {
        // Pairs each parameter type with its index. For parameters int, char*, int this gives 3,
        // "tëxt1" and 5.
        return std::tuple<Parameters...>(source.make<Parameters>(static_cast<int>(Positions))...);
    }

    template <class Argument>
    void checkArgument(const std::string& context, const Mapping& mapping, const enginetest::RecordedCall& call,
                       std::size_t position, Argument passed)
    {
        const std::string where = context + ", argument " + std::to_string(position);
        // The name is not null here, since checkOperation has already passed over the row without
        // a function.
        const bool isLastError = std::string(mapping.function) == "APILastErrorW";
        if constexpr (std::is_same_v<Argument, char*>)
        {
            if (isLastError) // the caller's text buffer: the engine writes a wide one
            {
                // The engine writes wide characters, so it must not be given the caller's byte
                // buffer.
                CPPUNIT_ASSERT_MESSAGE(where, call.words[position] != word(passed));
                return;
            }
            // An input text has to arrive as wide text with the same content; at position 1 that
            // is "tëxt1".
            CPPUNIT_ASSERT_MESSAGE(where, call.isText[position]);
            CPPUNIT_ASSERT_MESSAGE(where, call.texts[position] == Arguments::wideText(static_cast<int>(position)));
        }
        else if constexpr (std::is_same_v<Argument, StringRecord*>)
        {
            // The engine has to get a wide record of the adapter's own, neither null nor the
            // caller's. EngineTextTest checks the contents.
            CPPUNIT_ASSERT_MESSAGE(where, call.words[position] != 0 && call.words[position] != word(passed));
        }
        else if constexpr (std::is_same_v<Argument, Value*>)
        {
            // With convertsValues the engine sees a separate array. Without it, the caller's own
            // records are passed through, which lets the engine write numbers straight into them.
            if (mapping.convertsValues)
                CPPUNIT_ASSERT_MESSAGE(where, call.words[position] != 0 && call.words[position] != word(passed));
            else
                CPPUNIT_ASSERT_EQUAL_MESSAGE(where, word(passed), call.words[position]);
        }
        else
        {
            // Numbers and the remaining pointers have to arrive unchanged.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(where, word(passed), call.words[position]);
        }
    }
};

// Checks what happens to text on its way in and out: whole conversion, refusal of malformed bytes,
// the lengths told back, and how much of the caller's buffer is written. Lengths on the caller's
// side count bytes, those on the engine's side wide characters, each with the terminator.
class EngineTextTest : public EngineAdapterFixture
{
    CPPUNIT_TEST_SUITE(EngineTextTest);
    CPPUNIT_TEST(testTextArgumentsReachTheEngineWhole);
    CPPUNIT_TEST(testMalformedTextArgumentsNeverReachTheEngine);
    CPPUNIT_TEST(testTextValuesIn);
    CPPUNIT_TEST(testMultiAssignmentIsRefusedWholeForOneBadRecord);
    CPPUNIT_TEST(testTextResultsOut);
    CPPUNIT_TEST(testTextResultsOfValueRecords);
    CPPUNIT_TEST(testBlockOfTextResultsWritesBackOnlyWhatTheEngineFilled);
    CPPUNIT_TEST(testNumericRecordsAreNotTreatedAsText);
    CPPUNIT_TEST_SUITE_END();

public:
    void testTextArgumentsReachTheEngineWhole()
    {
        const struct
        {
            const char* text;
            std::wstring wide;
        } cases[] = {
            {"", L""},
            {"S", L"S"},
            {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9d\x84\x9e", L"Z\u00fcrich \u20ac \U0001D11E"},
            {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", L"\u20ac\u20ac\u20ac"}, // fewer characters than bytes
        };
        for (const auto& c : cases)
        {
            m_Recorder->calls.clear();
            int element = 0;
            int created = 0;
            CPPUNIT_ASSERT_EQUAL(1, m_Interface->SetElementNumber(5, const_cast<char*>(c.text), 1, &element, &created));
            const enginetest::RecordedCall& call = onlyCall("SetElementNumberW");
            CPPUNIT_ASSERT(call.isText[1]); // an empty text is an empty wide text, not null
            CPPUNIT_ASSERT(call.texts[1] == c.wide);
        }

        // Two texts: each converted whole.
        m_Recorder->calls.clear();
        char unit[] = "m\xc2\xb3";
        char convention[] = "SI";
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->AttributeSetUnit(9, unit, convention));
        const enginetest::RecordedCall& call = onlyCall("AttributeSetUnitW");
        // Both texts are looked at after the one call, so they cannot have gone through a shared
        // buffer that the second overwrote.
        CPPUNIT_ASSERT(call.texts[1] == L"m\u00b3" && call.texts[2] == L"SI");
    }

    void testMalformedTextArgumentsNeverReachTheEngine()
    {
        const char* malformed[] = {
            "ab\xc3(cd",     // a lead byte without its continuation
            "label\xe2\x82", // cut at the end
            "\xed\xa0\x80",  // an encoded surrogate
            "x\xff",         // no UTF-8 byte at all
            "\xc0\xaf",      // an overlong form
        };
        for (const char* text : malformed)
        {
            m_Recorder->calls.clear();
            int element = 0;
            int created = 0;
            assertRefused(m_Interface->SetElementNumber(5, const_cast<char*>(text), 1, &element, &created));
            // A refused operation leaves the caller's output as it was.
            CPPUNIT_ASSERT_EQUAL(0, element);
            int project = 0;
            assertRefused(m_Interface->ServerProjectOpen(const_cast<char*>(text), &project));
            char good[] = "SI";
            // The bad text stands once in the second and once in the first place, so the refusal
            // does not depend on which of the two is converted first.
            assertRefused(m_Interface->AttributeSetUnit(9, good, const_cast<char*>(text)));
            assertRefused(m_Interface->AttributeSetUnit(9, const_cast<char*>(text), good));
        }

        // The next operation that reaches the engine makes the engine's last error current again.
        int card = 0;
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->ValueCard(3, &card));
        m_Recorder->calls.clear();
        // Plays the engine's side of APILastError: the code goes through argument 0 and the wide
        // text into the buffer at argument 1.
        m_Recorder->behaviour = [](const std::string&, void* const* arguments) {
            *argumentAt<int*>(arguments, 0) = 145;
            std::wcscpy(argumentAt<wchar_t*>(arguments, 1), L"no value");
        };
        const LastError error = lastError();
        CPPUNIT_ASSERT_EQUAL(145, error.code);
        CPPUNIT_ASSERT_EQUAL(std::string("no value"), error.text);
        // Now the engine is asked again, whereas after a refusal the adapter answers by itself.
        onlyCall("APILastErrorW");
    }

    void testTextValuesIn()
    {
        std::vector<WideRecord> seen;
        m_Recorder->behaviour = [&](const std::string&, void* const* arguments) {
            // Argument 2 of ValueAssignW is the record.
            seen.push_back(snapshot(*argumentAt<VelmoValueW*>(arguments, 2)));
        };
        // Holds 12 bytes before its final terminator: 6 for "välue", a null byte in the middle,
        // and 5 for "after".
        char text[] = "v\xc3\xa4lue\0after";
        // Length 7 means 6 bytes, which become 5 characters and so a wide Length of 6. Length 4
        // means 3 bytes, or "vä", and gives 3. Length 13 takes all 12 bytes, or 11 characters, and
        // gives 12.
        const struct
        {
            int length;
            WideRecord expected;
        } cases[] = {
            {0, {0, true, L""}},
            {1, {0, true, L""}},
            {7, {6, false, L"v\u00e4lue"}},
            {4, {3, false, L"v\u00e4"}},                               // the bytes Length names, no more
            {13, {12, false, std::wstring(L"v\u00e4lue\0after", 11)}}, // and no terminator is looked for
        };
        for (const auto& c : cases)
        {
            seen.clear();
            m_Recorder->calls.clear();
            Value value;
            value.Length = c.length;
            // String is set for the lengths 0 and 1 as well, so the null buffer expected there
            // follows from the length alone.
            value.String = text;
            int tuple[2] = {1, 2};
            CPPUNIT_ASSERT_EQUAL(1, m_Interface->ValueAssignS(4, tuple, &value));
            const enginetest::RecordedCall& call = onlyCall("ValueAssignW");
            CPPUNIT_ASSERT_EQUAL(word(tuple), call.words[1]);
            CPPUNIT_ASSERT_EQUAL(std::size_t(1), seen.size());
            CPPUNIT_ASSERT_EQUAL(c.expected.length, seen[0].length);
            CPPUNIT_ASSERT_EQUAL(c.expected.nullBuffer, seen[0].nullBuffer);
            CPPUNIT_ASSERT(c.expected.text == seen[0].text);
        }

        // A scalar: the null tuple is handed on.
        m_Recorder->calls.clear();
        Value scalar;
        scalar.Length = 2;
        scalar.String = text;
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->ValueAssignS(4, nullptr, &scalar));
        CPPUNIT_ASSERT_EQUAL(std::uint64_t(0), onlyCall("ValueAssignW").words[1]);

        // No records: a null array.
        m_Recorder->calls.clear();
        // The behaviour above reads argument 2 as a record, but in ValueAssignMultiW that place
        // holds the tuples, so it has to be removed first.
        m_Recorder->behaviour = nullptr;
        int tuples[2] = {};
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->ValueAssignMultiS(4, 0, tuples, &scalar));
        const enginetest::RecordedCall& none = onlyCall("ValueAssignMultiW");
        CPPUNIT_ASSERT_EQUAL(std::uint64_t(0), none.words[1]);
        CPPUNIT_ASSERT_EQUAL(word(tuples), none.words[2]);
        // The caller did pass a record; with a count of 0 the engine still gets null.
        CPPUNIT_ASSERT_EQUAL(std::uint64_t(0), none.words[3]);
    }

    void testMultiAssignmentIsRefusedWholeForOneBadRecord()
    {
        std::vector<WideRecord> seen;
        m_Recorder->behaviour = [&](const std::string&, void* const* arguments) {
            // The count comes by value in this operation, unlike in ValueNextMultiS, where the
            // engine writes it back through a pointer.
            const int count = argumentAt<int>(arguments, 1);
            const VelmoValueW* records = argumentAt<VelmoValueW*>(arguments, 3);
            for (int i = 0; i < count; ++i)
                seen.push_back(snapshot(records[i]));
        };
        char first[] = "eins";
        char second[] = "zw\xc3\xb6lf";
        char bad[] = "dr\xc3";
        Value values[3];
        values[0].Length = 5;
        values[0].String = first;
        // Length 1 leaves room for the terminator alone, so this record is an empty text although
        // String points at "eins".
        values[1].Length = 1;
        values[1].String = first;
        // "zwölf" takes 6 bytes and a terminator. In wide characters it is 5 and a terminator,
        // hence the 6 expected below.
        values[2].Length = 7;
        values[2].String = second;
        int tuples[3] = {1, 2, 3};
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->ValueAssignMultiS(4, 3, tuples, values));
        onlyCall("ValueAssignMultiW");
        CPPUNIT_ASSERT_EQUAL(std::size_t(3), seen.size());
        CPPUNIT_ASSERT(seen[0].text == L"eins" && seen[0].length == 5);
        CPPUNIT_ASSERT(seen[1].nullBuffer && seen[1].length == 0);
        CPPUNIT_ASSERT(seen[2].text == L"zw\u00f6lf" && seen[2].length == 6);

        m_Recorder->calls.clear();
        // Three bytes and a terminator, where the last byte opens a character that never ends. It
        // is put in the middle, so a good record before it has to be held back too.
        values[1].Length = 4;
        values[1].String = bad;
        assertRefused(m_Interface->ValueAssignMultiS(4, 3, tuples, values));
        m_Recorder->calls.clear();
        assertRefused(m_Interface->ValueAssignS(4, tuples, &values[1]));
    }

    void testTextResultsOut()
    {
        struct Case
        {
            const char* name;
            std::wstring engineText;
            int length;           // the caller's buffer size
            int reported;         // what the engine says the text needs; 0: its whole size
            std::string expected; // the bytes written into the caller's buffer
            int expectedLength;
        };
        // When the text fits in characters, the told length is its size in bytes: "äöü" gives 7.
        // When the engine cut it, the told length is the engine's own: "äöüß" gives 5. In both
        // cases 4 bytes are filled with two whole characters and no terminator. With Length 0
        // nothing is written, and a negative size from the engine becomes 1.
        const Case cases[] = {
            {"fits", L"a7775", 10, 0, std::string("a7775\0", 6), 6},
            {"fits exactly", L"a7775", 6, 0, std::string("a7775\0", 6), 6},
            {"empty", L"", 10, 0, std::string("\0", 1), 1},
            {"ASCII cut", L"abcdefgh", 4, 0, std::string("abc\0", 4), 9},
            {"non-ASCII, fits in characters", L"\u00e4\u00f6\u00fc", 4, 0, "\xc3\xa4\xc3\xb6", 7},
            {"non-ASCII, cut in characters", L"\u00e4\u00f6\u00fc\u00df", 4, 0, "\xc3\xa4\xc3\xb6", 5},
            {"buffer of 1", L"abc", 1, 0, std::string("\0", 1), 4},
            {"Length 0", L"abc", 0, 0, "", 4},
            {"Length 0, no size told", L"", 0, -5, "", 1},
        };
        for (const Case& c : cases)
            for (int result : {1, 0})
            {
                m_Recorder->calls.clear();
                m_Recorder->result = result;
                int lengthSeen = -1;
                m_Recorder->behaviour = [&](const std::string&, void* const* arguments) {
                    VelmoValueW* record = argumentAt<VelmoValueW*>(arguments, 2);
                    lengthSeen = record->Length;
                    // A reported value of 0 in the table asks for the true size of the text, so
                    // "a7775" reports 6.
                    writeWide(record, c.engineText, c.reported ? c.reported : wholeSize(c.engineText));
                };
                NarrowResult label(c.length);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, result, m_Interface->SetElementToName(5, 7777, &label.record));
                const enginetest::RecordedCall& call = onlyCall("SetElementToNameW");
                CPPUNIT_ASSERT_EQUAL(c.length, lengthSeen); // the engine's buffer is the caller's size
                CPPUNIT_ASSERT_EQUAL(std::uint64_t(5), call.words[0]);
                CPPUNIT_ASSERT_EQUAL(std::uint64_t(7777), call.words[1]);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.expectedLength, label.record.Length);
                // Counts up to the last changed byte, guard bytes included, so a write past the
                // expected text fails here even if the text itself is right.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.expected.size(), label.written());
                CPPUNIT_ASSERT_MESSAGE(c.name, c.expected == label.bytes(c.expected.size()));
            }

        // A wide text that does not convert back: the text as far as it converted, no failure.
        m_Recorder->calls.clear();
        m_Recorder->result = 1;
        m_Recorder->behaviour = [](const std::string&, void* const* arguments) {
            // 0x110000 lies just above the last Unicode code point, so conversion stops after
            // "ab". The 5 is the size of the four characters with a terminator.
            writeWide(argumentAt<VelmoValueW*>(arguments, 1), std::wstring(L"ab") + wchar_t(0x110000) + L"c", 5);
        };
        NarrowResult name(10);
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->AttributeName(5, &name.record));
        CPPUNIT_ASSERT_EQUAL(std::string("ab"), std::string(name.storage.data()));
    }

    void testTextResultsOfValueRecords()
    {
        // The same rule for the S value operations, which share the engine's function with N.
        m_Recorder->behaviour = [](const std::string& function, void* const* arguments) {
            // AttributeDefaultW takes no tuple, so its record sits one place earlier than in the
            // other three functions.
            const int at = function == "AttributeDefaultW" ? 1 : 2;
            writeWide(argumentAt<VelmoValueW*>(arguments, at), L"spaces in a long string", 24);
        };
        typedef std::function<int(Value*)> Operation;
        int tuple[1] = {10};
        const std::pair<const char*, Operation> operations[] = {
            {"ValueRetrieveW", [&](Value* v) { return m_Interface->ValueRetrieveS(4, tuple, v); }},
            {"ValueSearchW", [&](Value* v) { return m_Interface->ValueSearchS(4, tuple, v); }},
            {"ValueNextW", [&](Value* v) { return m_Interface->ValueNextS(4, tuple, v); }},
            {"AttributeDefaultW", [&](Value* v) { return m_Interface->AttributeDefaultS(4, v); }},
        };
        for (const auto& operation : operations)
        {
            m_Recorder->calls.clear();
            NarrowResult first(16);
            Value value;
            value.Length = first.record.Length;
            value.String = first.record.String;
            CPPUNIT_ASSERT_EQUAL(1, operation.second(&value));
            onlyCall(operation.first);
            CPPUNIT_ASSERT_EQUAL(24, value.Length);
            CPPUNIT_ASSERT_EQUAL(std::string("spaces in a lon"), std::string(first.storage.data()));

            // Takes the 24 told by the first read as the new buffer size. value.Length still holds
            // it, so the second call offers the same size.
            NarrowResult again(value.Length);
            value.String = again.record.String;
            CPPUNIT_ASSERT_EQUAL(1, operation.second(&value));
            CPPUNIT_ASSERT_EQUAL(24, value.Length);
            CPPUNIT_ASSERT_EQUAL(std::string("spaces in a long string"), std::string(again.storage.data()));
        }
    }

    void testBlockOfTextResultsWritesBackOnlyWhatTheEngineFilled()
    {
        const std::wstring texts[] = {L"eins", L"zw\u00f6lf und mehr"};
        int countSeen = -1;
        m_Recorder->behaviour = [&](const std::string&, void* const* arguments) {
            // Here the count is passed by pointer: 3 records offered on entry, the number filled
            // on return.
            int* count = argumentAt<int*>(arguments, 1);
            VelmoValueW* records = argumentAt<VelmoValueW*>(arguments, 3);
            countSeen = *count;
            for (int i = 0; i < 2; ++i)
                writeWide(&records[i], texts[i], wholeSize(texts[i]));
            *count = 2;
        };
        // Each element is constructed in place, as C++17 guarantees for these initialisers, so
        // each record points at the storage of its own element.
        NarrowResult results[3] = {NarrowResult(8), NarrowResult(8), NarrowResult(8)};
        Value values[3];
        for (int i = 0; i < 3; ++i)
        {
            values[i].Length = 8;
            values[i].String = results[i].record.String;
        }
        int count = 3;
        int tuples[3] = {};
        m_Recorder->result = 7;
        CPPUNIT_ASSERT_EQUAL(7, m_Interface->ValueNextMultiS(4, &count, tuples, values));
        const enginetest::RecordedCall& call = onlyCall("ValueNextMultiW");
        CPPUNIT_ASSERT_EQUAL(word(&count), call.words[1]);
        CPPUNIT_ASSERT_EQUAL(word(tuples), call.words[2]);
        CPPUNIT_ASSERT_EQUAL(3, countSeen);
        // The engine lowered the count from 3 to 2, which tells the adapter how many records to
        // convert back.
        CPPUNIT_ASSERT_EQUAL(2, count);
        CPPUNIT_ASSERT_EQUAL(5, values[0].Length);
        CPPUNIT_ASSERT_EQUAL(std::string("eins"), std::string(results[0].storage.data()));
        // The text has 14 characters, so the engine asks for 15. It was cut, so this size in
        // characters is what the caller gets, though the text needs 16 bytes.
        CPPUNIT_ASSERT_EQUAL(15, values[1].Length);
        // The engine wrote 7 characters, "zwölf u", which make 8 bytes and fill the buffer to its
        // end.
        CPPUNIT_ASSERT(results[1].bytes(8) == "zw\xc3\xb6lf u"); // its first 8 bytes, no terminator
        // The record beyond the returned count keeps its Length, and no byte of its buffer is
        // touched.
        CPPUNIT_ASSERT_EQUAL(8, values[2].Length);
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), results[2].written());

        // None wanted: a null array.
        m_Recorder->calls.clear();
        // The behaviour above would write through the record array, which is null in this call.
        m_Recorder->behaviour = nullptr;
        count = 0;
        CPPUNIT_ASSERT_EQUAL(7, m_Interface->ValueNextMultiS(4, &count, tuples, values));
        CPPUNIT_ASSERT_EQUAL(std::uint64_t(0), onlyCall("ValueNextMultiW").words[3]);
    }

    void testNumericRecordsAreNotTreatedAsText()
    {
        // N operations hand the engine the caller's records, whatever they hold.
        Value value;
        value.Double = 2.5;
        m_Recorder->behaviour = [](const std::string&, void* const* arguments) {
            // Writes through the record the engine was given. As that is the caller's own, the 4.0
            // is visible in value without any copying back.
            argumentAt<VelmoValueW*>(arguments, 1)->Double = 4.0;
        };
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->AttributeDefaultN(4, &value));
        CPPUNIT_ASSERT_EQUAL(word(&value), onlyCall("AttributeDefaultW").words[1]);
        CPPUNIT_ASSERT_EQUAL(4.0, value.Double);

        m_Recorder->calls.clear();
        m_Recorder->behaviour = nullptr;
        CPPUNIT_ASSERT_EQUAL(1, m_Interface->ValueAssignN(4, nullptr, &value));
        const enginetest::RecordedCall& call = onlyCall("ValueAssignW");
        CPPUNIT_ASSERT_EQUAL(std::uint64_t(0), call.words[1]);
        CPPUNIT_ASSERT_EQUAL(word(&value), call.words[2]);
    }
};

// Checks the bounds of the one text result that comes without a Length: the text has to end within
// 4096 bytes, at a whole character, and the engine's code has to survive a text that cannot be
// converted.
class EngineLastErrorTest : public EngineAdapterFixture
{
    CPPUNIT_TEST_SUITE(EngineLastErrorTest);
    CPPUNIT_TEST(testLastErrorTextIsBoundedAndCutAtACharacter);
    CPPUNIT_TEST(testUnconvertibleLastErrorKeepsTheCode);
    CPPUNIT_TEST_SUITE_END();

public:
    void testLastErrorTextIsBoundedAndCutAtACharacter()
    {
        struct Case
        {
            const char* name;
            std::wstring engineText; // what the engine writes, terminated only when shorter than its buffer
            std::string expected;
        };
        const std::wstring euros(2000, L'\u20ac');
        std::string euroBytes;
        // 1364 characters of 3 bytes are 4092 bytes. With the 'a' in front that makes 4093, and
        // one more character would need 4096, beyond the 4095 available.
        for (int i = 0; i < 1364; ++i)
            euroBytes += "\xe2\x82\xac";
        // The case of two-byte characters stops at 2047 of them, or 4094 bytes. One byte stays
        // free, as half a character must not be written.
        const Case cases[] = {
            {"empty", L"", ""},
            {"fits exactly", std::wstring(4095, L'x'), std::string(4095, 'x')},
            // An engine that fills its whole buffer without a terminator is read no further.
            {"unterminated", std::wstring(4096, L'y'), std::string(4095, 'y')},
            {"longer in UTF-8", std::wstring(3000, L'\u00e9'),
             [] {
                 std::string s;
                 for (int i = 0; i < 2047; ++i)
                     s += "\xc3\xa9";
                 return s;
             }()},
            // 'a' and 1365 three-byte characters: the last one spans byte 4095, and is left out.
            {"character across the cut", L"a" + euros.substr(0, 1365), "a" + euroBytes},
        };
        for (const Case& c : cases)
        {
            m_Recorder->calls.clear();
            m_Recorder->result = 7;
            m_Recorder->behaviour = [&](const std::string&, void* const* arguments) {
                *argumentAt<int*>(arguments, 0) = 201;
                wchar_t* text = argumentAt<wchar_t*>(arguments, 1);
                std::copy(c.engineText.begin(), c.engineText.end(), text);
                // A text of 4096 characters fills the engine's buffer completely, so a terminator
                // after it would land outside.
                if (c.engineText.size() < LastErrorSize)
                    text[c.engineText.size()] = L'\0';
            };
            // The 64 extra bytes show whether the adapter writes past the size it is allowed.
            std::vector<char> buffer(LastErrorSize + 64, '#');
            int code = 0;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 7, m_Interface->APILastError(&code, buffer.data()));
            onlyCall("APILastErrorW");
            CPPUNIT_ASSERT_EQUAL(201, code);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.expected.size(), std::strlen(buffer.data()));
            CPPUNIT_ASSERT_MESSAGE(c.name, c.expected == buffer.data());
            // Nothing after the terminator was touched.
            CPPUNIT_ASSERT_MESSAGE(c.name, std::all_of(buffer.begin() + c.expected.size() + 1, buffer.end(),
                                                       [](char b) { return b == '#'; }));
        }
    }

    void testUnconvertibleLastErrorKeepsTheCode()
    {
        m_Recorder->behaviour = [](const std::string&, void* const* arguments) {
            *argumentAt<int*>(arguments, 0) = 201;
            // A lone surrogate has no UTF-8 form, so the conversion fails after "bad ".
            const std::wstring text = std::wstring(L"bad ") + wchar_t(0xDC00);
            std::wcscpy(argumentAt<wchar_t*>(arguments, 1), text.c_str());
        };
        const LastError error = lastError(); // throws nothing
        CPPUNIT_ASSERT_EQUAL(1, error.result);
        // The code stays the engine's 201 and only the text is replaced by the converter's
        // message. After a refused operation the code would be -1.
        CPPUNIT_ASSERT_EQUAL(201, error.code);
        CPPUNIT_ASSERT_EQUAL(std::string("malformed character"), error.text);
    }
};

CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(EngineOperationTableTest, "recording");
CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(EngineTextTest, "recording");
CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(EngineLastErrorTest, "recording");
