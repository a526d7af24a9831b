/*
 * Checks what PacketExtractor makes of JSON text, both text produced by the inserter and text
 * spelled out by hand. Round trips mostly go through checkTrip, which reads into a target that
 * already holds something, so leftovers show up in the comparison. Hand-written text goes through
 * readText, where field 0 is the member "Test", and expectFailure adds the demand for an exact
 * message and, for the encoding's own exception, one logged warning. Two tests bypass the text:
 * the nesting limit is tried on a tree built in memory, and the integer range check is called
 * directly.
 */
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/PacketExtractor.h"
#include "JsonEncoding/TextDocument.h"
#include "JsonEncodingUnitTest.h"
#include "JsonTestSupport.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using jsontest::FourNumbers;
using jsontest::Holder;
using jsontest::readText;
using jsontest::roundTrip;
using ZERB::AnyA;
using ZERB::AnyW;
using ZERB::IPacketExtractor;
using ZERB::IPacketInserter;

namespace {

// The logger on which the tests expect each InternalException to appear as a warning. LogCapture
// is attached to it by this name, so a renamed logger would leave the captures empty.
const char* const kJsonExceptionLogger = "ZERB.Exceptions.JsonEncoding.InternalException";

// "Grüße € 😀" in UTF-8 and in UTF-32.
const std::string kUtf8Text = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x98\x80";
// Nine code points: nine elements here, sixteen bytes in kUtf8Text (five of one byte, two of two,
// one of three and one of four). The last lies above U+FFFF and so tests the longest UTF-8 form.
const std::wstring kWideText = L"Gr\u00FC\u00DF\u0065 \u20AC \U0001F600";

// Writes written at field 0, reads it back through the text into a target that held earlier.
template <class T>
void checkTrip(const std::string& label, const T& written, const T& earlier,
               void (IPacketInserter::*insert)(int const&, T const&), void (IPacketExtractor::*extract)(int const&, T&),
               const char* charset = "UTF8")
{
    // Where earlier differs from written, a read that leaves the target alone, or appends to it,
    // fails the comparison.
    T back = earlier;
    // Callers name T explicitly because it selects the overload: insertString and extractString
    // exist for narrow and wide text, insertAny and extractAny for both kinds of Any.
    roundTrip([&](IPacketInserter& in) { (in.*insert)(0, written); },
              [&](IPacketExtractor& out) { (out.*extract)(0, back); }, charset);
    CPPUNIT_ASSERT_MESSAGE(label, back == written);
}

// Wraps a bare JSON value as the member "Test" and reads it as an Any, so the caller can compare
// the type that the form alone gives.
template <class Any>
Any anyOf(const std::string& text)
{
    Any any;
    readText("{\"Test\":" + text + "}", [&](IPacketExtractor& out) { out.extractAny(0, any); });
    return any;
}

// Reads the text with read and expects a failure with message; an encoding failure is logged.
void expectFailure(const std::string& text, const jsontest::Read& read, const std::string& message)
{
    // The capture has to be in place before the read, as the warning is logged while the read
    // fails.
    selftest::LogCapture capture(kJsonExceptionLogger);
    try
    {
        readText(text, read);
        // CPPUNIT_FAIL throws CppUnit's own exception, which is not a std::runtime_error, so the
        // handlers below let it through and the test fails.
        CPPUNIT_FAIL("read " + text);
    }
    catch (const JsonEncoding::InternalException& e)
    {
        // A failure of the encoding's own type needs both the message and exactly one matching
        // warning.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(text, message, std::string(e.what()));
        // Written at once, or with its count within a second when a line of its kind held it back.
        CPPUNIT_ASSERT_MESSAGE(
            text, selftest::waitUntil([&] { return capture.count(log4cxx::Level::getWarn(), message) == 1; }, 10000));
    }
    catch (const std::runtime_error& e)
    {
        // Any other runtime error, such as a refused conversion of a JSON value, is checked by its
        // message alone, with no demand on the log.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(text, message, std::string(e.what()));
    }
}

// {"Test":[[...[]...]]} with depth arrays.
Json::Value nestedArrays(size_t depth)
{
    // Indexing a null Json::Value with 0 turns it into an array holding one null. Depth 2
    // therefore gives {"Test":[[null]]}: two arrays, the inner one holding a null.
    Json::Value root;
    // The pointer stays good while the tree grows, because each step only adds a child below the
    // value it points to and never a sibling beside it.
    Json::Value* at = &root["Test"];
    for (size_t i = 0; i < depth; ++i)
        at = &(*at)[0];
    return root;
}

} // namespace

class JsonExtractorTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonExtractorTest);
    CPPUNIT_TEST(testScalarsRoundTrip);
    CPPUNIT_TEST(testSequencesRoundTrip);
    CPPUNIT_TEST(testRecordsRoundTrip);
    CPPUNIT_TEST(testAnyTypes);
    CPPUNIT_TEST(testAbsentMembers);
    CPPUNIT_TEST(testReceivedTextForms);
    CPPUNIT_TEST(testFailures);
    CPPUNIT_TEST(testAnyNestingLimit);
    CPPUNIT_TEST(testIntegerRangeOfEveryIntegerType);
    CPPUNIT_TEST_SUITE_END();

public:
    void testScalarsRoundTrip()
    {
        checkTrip<bool>("true", true, false, &IPacketInserter::insertBool, &IPacketExtractor::extractBool);
        checkTrip<bool>("false", false, true, &IPacketInserter::insertBool, &IPacketExtractor::extractBool);
        // 0 and 255 are the ends of the byte range, and 117 is a value between them.
        for (unsigned char value : {117, 0, 255})
            checkTrip<unsigned char>("byte", value, 23, &IPacketInserter::insertByte, &IPacketExtractor::extractByte);
        for (short value : {12345, -23345, SHRT_MIN, SHRT_MAX, 5, -1})
            checkTrip<short>("short", value, 6543, &IPacketInserter::insertShort, &IPacketExtractor::extractShort);
        // The small numbers 5 and -4 and the wider 70000, which needs more than 16 bits, must all
        // come back as plain ints, whatever width their text would fit.
        for (int value : {1244545235, -332343421, 175475235, INT_MIN, INT_MAX, 5, -4, 70000})
            checkTrip<int>("int", value, -332343421, &IPacketInserter::insertInt, &IPacketExtractor::extractInt);
        // Numbers of nineteen digits lie far above 2^53, where a double no longer holds every
        // integer, so a reader that went through a double would return other last digits.
        for (long value : {1244554344523234345L, -1223454344523234345L, LONG_MAX, LONG_MIN, 5L, -40000L})
            checkTrip<long>("long", value, 1244554576523234345L, &IPacketInserter::insertLong,
                            &IPacketExtractor::extractLong);
        // Bit-identical, extremes and non-finite values included.
        // clang-format off
        const float floats[] = {124.456f, -654.2125f, 7.632125f, FLT_MAX, -FLT_MIN, 1e-45f, 0.1f,
                                std::numeric_limits<float>::infinity()};
        // std::to_string serves only for the label and prints six decimals: 1e-45f, though not
        // zero, is labelled "float 0.000000".
        for (float value : floats)
            checkTrip<float>("float " + std::to_string(value), value, -654.2125f, &IPacketInserter::insertFloat,
                             &IPacketExtractor::extractFloat);
        // 0.1 + 0.2 needs seventeen significant digits to come back exactly, and 5e-324 is the
        // smallest positive double; a writer that rounds to fewer digits would lose the first.
        const double doubles[] = {1233434.434556, -634543543.2134542, -63443.21345435543, 0.1 + 0.2, DBL_MAX, 5e-324,
                                  1e15, 2.33, -std::numeric_limits<double>::infinity()};
        // clang-format on
        for (double value : doubles)
            checkTrip<double>("double " + std::to_string(value), value, -634543543.2134542,
                              &IPacketInserter::insertDouble, &IPacketExtractor::extractDouble);
        // NaN is unequal to itself, so checkTrip's comparison could never succeed for it. The
        // target starts at 0, and isnan tells whether the read replaced it.
        double nan = 0;
        roundTrip([](IPacketInserter& in) { in.insertDouble(0, std::nan("")); },
                  [&](IPacketExtractor& out) { out.extractDouble(0, nan); });
        CPPUNIT_ASSERT(std::isnan(nan));

        // The empty text must replace "Nut", which tells a member holding an empty string from a
        // read that did nothing.
        for (const std::string& value : {std::string("App"), std::string(), kUtf8Text})
            checkTrip<std::string>("narrow " + value, value, "Nut", &IPacketInserter::insertString,
                                   &IPacketExtractor::extractString);
        // The label is narrow text, so unlike the narrow case it cannot show the value.
        for (const std::wstring& value : {std::wstring(L"App"), std::wstring(), kWideText})
            checkTrip<std::wstring>("wide", value, L"Nut", &IPacketInserter::insertString,
                                    &IPacketExtractor::extractString);
        // Narrow text in another active set travels as UTF-8 and comes back in that set.
        checkTrip<std::string>("latin-1", "Gr\xFC\xDF\x65", "Nut", &IPacketInserter::insertString,
                               &IPacketExtractor::extractString, "ISO-8859-1");

        checkTrip<AnyA>("narrow Any", AnyA("App"), AnyA(), &IPacketInserter::insertAny, &IPacketExtractor::extractAny);
        // The target holds a number beforehand, so the read must change the type of the Any as
        // well as its content.
        checkTrip<AnyW>("wide Any", AnyW(kWideText), AnyW(5), &IPacketInserter::insertAny,
                        &IPacketExtractor::extractAny);
    }

    // Every sequence into a target holding more, other values.
    void testSequencesRoundTrip()
    {
        // The target holds four elements and three are written, so one left over would show in the
        // size.
        checkTrip<std::vector<bool>>("bools", {true, false, true}, {false, false, false, false},
                                     &IPacketInserter::insertBoolSequence, &IPacketExtractor::extractBoolSequence);
        checkTrip<std::vector<unsigned char>>("bytes", {117, 23, 113}, {1, 2, 3, 4, 5},
                                              &IPacketInserter::insertByteSequence,
                                              &IPacketExtractor::extractByteSequence);
        // The seed is fixed and the generator's sequence is set by the C++ standard, so each run
        // uses the same bytes.
        std::mt19937 random(29);
        // 1000 is 3 x 333 + 1, so the Base64 text ends in a group that stands for a single byte
        // and needs padding, which the three bytes of the case before do not.
        std::vector<unsigned char> many(1000);
        for (unsigned char& byte : many)
            byte = static_cast<unsigned char>(random());
        checkTrip<std::vector<unsigned char>>("many bytes", many, {9}, &IPacketInserter::insertByteSequence,
                                              &IPacketExtractor::extractByteSequence);
        // The same bytes under another active character set: they are data, not text, and must not
        // be converted.
        checkTrip<std::vector<unsigned char>>("latin-1 bytes", many, {9}, &IPacketInserter::insertByteSequence,
                                              &IPacketExtractor::extractByteSequence, "ISO-8859-1");
        checkTrip<std::vector<short>>("shorts", {12345, 6543, -23345}, {1, 2, 3, 4},
                                      &IPacketInserter::insertShortSequence, &IPacketExtractor::extractShortSequence);
        checkTrip<std::vector<int>>("ints", {1244545235, -332343421, 175475235}, {1, 2, 3, 4},
                                    &IPacketInserter::insertIntSequence, &IPacketExtractor::extractIntSequence);
        // Here the target is shorter than what is written and has to grow from one element to
        // three.
        checkTrip<std::vector<long>>("longs", {1244554344523234345L, 1244554576523234345L, -1223454344523234345L}, {1},
                                     &IPacketInserter::insertLongSequence, &IPacketExtractor::extractLongSequence);
        checkTrip<std::vector<float>>("floats", {124.456f, -654.2125f, 7.632125f}, {1, 2, 3, 4},
                                      &IPacketInserter::insertFloatSequence, &IPacketExtractor::extractFloatSequence);
        checkTrip<std::vector<double>>("doubles", {1233434.434556, -634543543.2134542, -63443.21345435543},
                                       {1, 2, 3, 4}, &IPacketInserter::insertDoubleSequence,
                                       &IPacketExtractor::extractDoubleSequence);
        checkTrip<std::vector<std::string>>("narrow texts", {"App", "Nut", "Duh", kUtf8Text}, {"x"},
                                            &IPacketInserter::insertStringSequence,
                                            &IPacketExtractor::extractStringSequence);
        // Five texts are held and four written, so this target has to shrink, while the narrow one
        // above grows from one to four.
        checkTrip<std::vector<std::wstring>>("wide texts", {L"App", L"Nut", L"Duh", kWideText},
                                             {L"x", L"y", L"z", L"w", L"v"}, &IPacketInserter::insertStringSequence,
                                             &IPacketExtractor::extractStringSequence);
        // Types the JSON form keeps.
        checkTrip<std::vector<AnyA>>("Anys", {AnyA("App"), AnyA(), AnyA(3.23), AnyA(true)}, {AnyA(1)},
                                     &IPacketInserter::insertAnySequence, &IPacketExtractor::extractAnySequence);
        // The second element holds a vector of its own, so the reader has to descend into an array
        // within the array and keep the null in it.
        checkTrip<std::vector<AnyW>>("wide Anys", {AnyW(kWideText), AnyW(std::vector<AnyW>{AnyW(), AnyW(-0.5)})}, {},
                                     &IPacketInserter::insertAnySequence, &IPacketExtractor::extractAnySequence);

        // Empty sequences of every kind replace what the target held.
        std::vector<int> ints{1, 2};
        // Like the other targets here, this one starts filled; an empty target would pass the
        // final check even if nothing were read.
        std::vector<unsigned char> bytes{1, 2};
        std::vector<std::wstring> texts{L"a"};
        std::vector<AnyA> anys{AnyA(1)};
        std::vector<FourNumbers> records(2);
        // One trip carries all five kinds, so an empty sequence that left the reader in the wrong
        // place would disturb the fields after it.
        roundTrip(
            [](IPacketInserter& in) {
                // A field number is an index into this list: 2 stands for "t". The reading side
                // lists the same names in the same order, so both sides mean the same members.
                static char const* names[] = {"i", "b", "t", "a", "r"};
                in.enterScope(names);
                in.insertIntSequence(0, {});
                in.insertByteSequence(1, {});
                in.insertStringSequence(2, std::vector<std::wstring>());
                in.insertAnySequence(3, std::vector<AnyA>());
                jsontest::insertRecords(in, 4, std::vector<FourNumbers>());
                in.leaveScope();
            },
            [&](IPacketExtractor& out) {
                static char const* names[] = {"i", "b", "t", "a", "r"};
                out.enterScope(names);
                out.extractIntSequence(0, ints);
                out.extractByteSequence(1, bytes);
                out.extractStringSequence(2, texts);
                out.extractAnySequence(3, anys);
                jsontest::extractRecords(out, 4, records);
                out.leaveScope();
            });
        CPPUNIT_ASSERT(ints.empty() && bytes.empty() && texts.empty() && anys.empty() && records.empty());
    }

    // Records and record sequences nested in records, read over records that held other values;
    // after a sequence the reader is back on the object that holds it.
    void testRecordsRoundTrip()
    {
        const FourNumbers record(117, 12345, 1244545235, 1244554344523234345);
        // All four numbers differ from the written record, so a field that was skipped would be
        // noticed.
        FourNumbers back(23, 6543, -332343421, 1244554576523234345);
        roundTrip([&](IPacketInserter& in) { in.insertRecord(0, record); },
                  [&](IPacketExtractor& out) { out.extractRecord(0, back); });
        CPPUNIT_ASSERT(back == record);

        Holder first;
        first.items = {FourNumbers(117, 12345, 1244545235, 1244554344523234345),
                       FourNumbers(23, 6543, -332343421, 1244554576523234345),
                       FourNumbers(113, -23345, 175475235, -1223454344523234345)};
        first.inner = FourNumbers(1, 2, 3, 4);
        first.after = 9;
        Holder second;
        // The inner record of second keeps its default values, so the read has to bring defaults
        // through as well as set values.
        second.items = {FourNumbers(5, 6, 7, 8)};
        second.after = -1;
        // The last holder is all defaults, with an empty sequence inside, so a record sequence of
        // length 0 is met within a longer one.
        const std::vector<Holder> written{first, second, Holder()};

        // The target starts with one holder of five items: the outer sequence must grow from one
        // to three, while the inner one shrinks from five to three.
        std::vector<Holder> holders(1);
        holders[0].items.resize(5);
        holders[0].after = 3;
        int next = 0;
        // A second member follows the sequence, and it is found only if reading the holders ended
        // on the outer object.
        char const* twoNames[] = {"Test", "Next"};
        roundTrip(
            [&](IPacketInserter& in) {
                in.enterScope(twoNames);
                jsontest::insertRecords(in, 0, written);
                in.insertInt(1, 77);
                in.leaveScope();
            },
            [&](IPacketExtractor& out) {
                out.enterScope(twoNames);
                jsontest::extractRecords(out, 0, holders);
                out.extractInt(1, next);
                out.leaveScope();
            });
        CPPUNIT_ASSERT(holders == written);
        CPPUNIT_ASSERT_EQUAL(77, next);
    }

    // An Any comes back typed by its JSON form alone.
    void testAnyTypes()
    {
        // An integer gets the narrowest expected type that holds it, out of uint8_t, int16_t,
        // int32_t and int64_t. 5 fits the unsigned byte; -4 does not, since that type has no
        // negative values, and so becomes an int16_t.
        CPPUNIT_ASSERT(AnyA(uint8_t(5)) == anyOf<AnyA>("5"));
        CPPUNIT_ASSERT(AnyA(int16_t(-4)) == anyOf<AnyA>("-4"));
        CPPUNIT_ASSERT(AnyA(int16_t(12345)) == anyOf<AnyA>("12345"));
        CPPUNIT_ASSERT(AnyA(int32_t(1244545235)) == anyOf<AnyA>("1244545235"));
        CPPUNIT_ASSERT(AnyA(int64_t(-1223454344523234345)) == anyOf<AnyA>("-1223454344523234345"));
        // A number with a fraction becomes a double, and the trailing zero of "3.230" makes no
        // difference to its value.
        CPPUNIT_ASSERT(AnyA(3.23) == anyOf<AnyA>("3.230"));
        CPPUNIT_ASSERT(AnyA(true) == anyOf<AnyA>("true"));
        CPPUNIT_ASSERT(AnyA() == anyOf<AnyA>("null"));
        CPPUNIT_ASSERT(AnyA(kUtf8Text) == anyOf<AnyA>("\"" + kUtf8Text + "\""));
        CPPUNIT_ASSERT(AnyW(kWideText) == anyOf<AnyW>("\"" + kUtf8Text + "\""));
        // An array becomes a vector of Anys in which each element is typed by its own form, here a
        // byte and a text.
        CPPUNIT_ASSERT(AnyA(std::vector<AnyA>{AnyA(uint8_t(1)), AnyA("a")}) == anyOf<AnyA>(R"([1,"a"])"));
        CPPUNIT_ASSERT(AnyW(std::vector<AnyW>{AnyW(std::vector<AnyW>()), AnyW()}) == anyOf<AnyW>("[[],null]"));

        // What an Any held that the JSON form does not keep.
        AnyA number;
        AnyA real;
        AnyW ints;
        char const* names[] = {"n", "r", "i"};
        // Three kinds of loss are shown: the width of an integer, float against double, and the
        // element type of a vector.
        roundTrip(
            [&](IPacketInserter& in) {
                in.enterScope(names);
                in.insertAny(0, AnyA(5));
                in.insertAny(1, AnyA(1.5f));
                in.insertAny(2, AnyW(std::vector<int32_t>{1, 300}));
                in.leaveScope();
            },
            [&](IPacketExtractor& out) {
                out.enterScope(names);
                out.extractAny(0, number);
                out.extractAny(1, real);
                out.extractAny(2, ints);
                out.leaveScope();
            });
        // Written as an int, 5 comes back as the narrower unsigned byte.
        CPPUNIT_ASSERT(AnyA(uint8_t(5)) == number);
        // 1.5 is exact in both float and double, so widening it cannot disturb this comparison.
        CPPUNIT_ASSERT(AnyA(1.5) == real);
        // The vector of int32_t is now a vector of Anys with mixed types: 1 fits a byte, 300
        // exceeds 255 and becomes an int16_t.
        CPPUNIT_ASSERT(AnyW(std::vector<AnyW>{AnyW(uint8_t(1)), AnyW(int16_t(300))}) == ints);
    }

    // Absent members, and members holding null, read as 0, false or empty.
    void testAbsentMembers()
    {
        // Three ways of having no value: an object without the member, a document that is itself
        // null, and a member that is null beside another that is not.
        for (const char* text : {"{}", "null", R"({"Test":null,"Other":5})"})
        {
            // All of these targets start with something other than 0, false or empty, so a read
            // that merely returned without resetting one would fail below.
            std::string narrow = "x";
            std::wstring wide = L"x";
            bool flag = true;
            unsigned char byte = 1;
            short shortValue = 1;
            int intValue = 1;
            long longValue = 1;
            float floatValue = 1;
            double doubleValue = 1;
            FourNumbers record(1, 2, 3, 4);
            AnyW any(3);
            std::vector<double> doubles{1};
            std::vector<unsigned char> bytes{1};
            std::vector<std::string> texts{"x"};
            std::vector<AnyA> anys{AnyA(1)};
            unsigned long count = 7;
            // Each call reads the same field 0 as another type; that works here because an absent
            // or null value is accepted for all of them.
            readText(text, [&](IPacketExtractor& out) {
                out.extractString(0, narrow);
                out.extractString(0, wide);
                out.extractBool(0, flag);
                out.extractByte(0, byte);
                out.extractShort(0, shortValue);
                out.extractInt(0, intValue);
                out.extractLong(0, longValue);
                out.extractFloat(0, floatValue);
                out.extractDouble(0, doubleValue);
                out.extractRecord(0, record);
                out.extractAny(0, any);
                out.extractDoubleSequence(0, doubles);
                out.extractByteSequence(0, bytes);
                out.extractStringSequence(0, texts);
                out.extractAnySequence(0, anys);
                // Only the header is read: its count of 0 tells the caller that no record follows.
                out.extractRecordSequenceHeader(0, count);
            });
            CPPUNIT_ASSERT(narrow.empty() && wide.empty() && !flag);
            CPPUNIT_ASSERT(byte == 0 && shortValue == 0 && intValue == 0 && longValue == 0);
            CPPUNIT_ASSERT(floatValue == 0 && doubleValue == 0);
            // A missing record resets each of its fields, and a missing Any ends up holding
            // nothing, not a zero.
            CPPUNIT_ASSERT(record == FourNumbers() && any == AnyW());
            CPPUNIT_ASSERT(doubles.empty() && bytes.empty() && texts.empty() && anys.empty());
            CPPUNIT_ASSERT_EQUAL(0ul, count);
        }
    }

    // Received text may carry what our writer never writes.
    void testReceivedTextForms()
    {
        int value = 0;
        std::vector<unsigned char> bytes;
        std::vector<AnyA> anys{AnyA(1)};
        std::string word;
        // The order differs from that in the text, where "Word" comes first but is field 3 here:
        // members are found by name, not by position.
        char const* names[] = {"Test", "Bytes", "Anys", "Word"};
        // The text has comments in both styles, and line breaks both between the members and, as
        // the escapes \r\n, inside the Base64 text.
        readText("/* a comment */ {\n  \"Word\" : true, \"Test\" : 5, // the number\n"
                 "  \"Bytes\" : \"dRdx\\r\\ndRdx\", \"Anys\" : 5 }",
                 [&](IPacketExtractor& out) {
                     out.enterScope(names);
                     out.extractInt(0, value);
                     out.extractByteSequence(1, bytes);
                     // A bare number in place of an array gives an empty sequence of Anys. This
                     // leniency is particular to this kind: testFailures expects an int sequence
                     // to refuse the same 5, and an Any sequence to refuse an object.
                     out.extractAnySequence(2, anys);
                     // A boolean can be read as text and gives the word "true".
                     out.extractString(3, word);
                     out.leaveScope();
                 });
        CPPUNIT_ASSERT_EQUAL(5, value);
        // "dRdx" stands for the sextets 29, 17, 29 and 49, which are the bytes 117, 23 and 113.
        // The group appears twice, and the line break between them adds nothing.
        CPPUNIT_ASSERT(std::vector<unsigned char>({117, 23, 113, 117, 23, 113}) == bytes);
        CPPUNIT_ASSERT(anys.empty());
        CPPUNIT_ASSERT_EQUAL(std::string("true"), word);

        // A record sequence of three reports 3 and is read in array order.
        std::vector<FourNumbers> records;
        // Each record names just one of its fields, and the others must read as 0 instead of
        // taking over a value from the record before.
        readText(R"({"Test":[{"byteVal":1},{"shortVal":2},{"intVal":3}]})",
                 [&](IPacketExtractor& out) { jsontest::extractRecords(out, 0, records); });
        CPPUNIT_ASSERT(std::vector<FourNumbers>(
                           {FourNumbers(1, 0, 0, 0), FourNumbers(0, 2, 0, 0), FourNumbers(0, 0, 3, 0)}) == records);
    }

    void testFailures()
    {
        // These targets serve only to give the reads something to write to. Each case is expected
        // to throw, so no value is looked at afterwards.
        unsigned char byte;
        int number;
        float real;
        std::string text;
        std::vector<int> ints;
        std::vector<unsigned char> bytes;
        std::vector<AnyA> anys;
        AnyA any;
        AnyW wideAny;
        FourNumbers record;
        std::vector<FourNumbers> records;
        // The message tells which check stopped the read. A byte is checked against the range of a
        // short's value, so 300 fails as "short out of byte range"; in [1,[{}]] the object that no
        // Any can hold sits two arrays deep, and its failure must still come out. The last two
        // cases refuse characters outside the standard Base64 alphabet, the URL variant's "-" and
        // "_" included.
        const struct
        {
            const char* text;
            jsontest::Read read;
            const char* message;
        } cases[] = {
            {R"({"Test":300})", [&](IPacketExtractor& out) { out.extractByte(0, byte); }, "short out of byte range"},
            {R"({"Test":-200})", [&](IPacketExtractor& out) { out.extractByte(0, byte); }, "short out of byte range"},
            {R"({"Test":1244554344523234345})", [&](IPacketExtractor& out) { out.extractInt(0, number); },
             "long out of integer range"},
            {R"({"Test":"5"})", [&](IPacketExtractor& out) { out.extractInt(0, number); },
             "Type is not convertible to int"},
            {R"({"Test":[]})", [&](IPacketExtractor& out) { out.extractFloat(0, real); },
             "Type is not convertible to double"},
            {R"({"Test":[1]})", [&](IPacketExtractor& out) { out.extractString(0, text); },
             "Type is not convertible to string"},
            {R"({"Test":5})", [&](IPacketExtractor& out) { out.extractIntSequence(0, ints); },
             "json object is not an array"},
            {R"({"Test":{}})", [&](IPacketExtractor& out) { out.extractIntSequence(0, ints); },
             "json object is not an array"},
            {R"({"Test":{}})", [&](IPacketExtractor& out) { out.extractAnySequence(0, anys); },
             "json object is not an array"},
            {R"({"Test":{}})", [&](IPacketExtractor& out) { jsontest::extractRecords(out, 0, records); },
             "json object is not an array"},
            {R"({"Test":{}})", [&](IPacketExtractor& out) { out.extractAny(0, any); },
             "JsonEncoding::PacketExtractor::json2Any encountered invalid json object type"},
            {R"({"Test":[1,[{}]]})", [&](IPacketExtractor& out) { out.extractAny(0, wideAny); },
             "JsonEncoding::PacketExtractor::json2Any encountered invalid json object type"},
            {R"({"Test":5})", [&](IPacketExtractor& out) { out.extractRecord(0, record); },
             "json object is not an object"},
            {R"({"Test":[{}]})", [&](IPacketExtractor& out) { out.extractRecord(0, record); },
             "json object is not an object"},
            {R"({"Test":[{},7]})", [&](IPacketExtractor& out) { jsontest::extractRecords(out, 0, records); },
             "json object is not an object"},
            {R"(["Test"])", [&](IPacketExtractor& out) { out.extractInt(0, number); }, "json object is not an object"},
            {R"({"Test":"dR*x"})", [&](IPacketExtractor& out) { out.extractByteSequence(0, bytes); },
             "invalid Base64 text"},
            {R"({"Test":"dRdx-_"})", [&](IPacketExtractor& out) { out.extractByteSequence(0, bytes); },
             "invalid Base64 text"},
        };
        // expectFailure makes a new capture for each case, so a message that several cases share
        // still has to be logged once for each of them.
        for (const auto& c : cases)
            expectFailure(c.text, c.read, c.message);

        // expectFailure does not fit here, since the failure comes from init, before there is any
        // text to read.
        selftest::LogCapture capture(kJsonExceptionLogger);
        JsonEncoding::PacketExtractor extractor(nullptr);
        try
        {
            extractor.init("NO-SUCH-CHARSET");
            CPPUNIT_FAIL("opened an unknown character set");
        }
        catch (const JsonEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Unable to initialize charset converter"), std::string(e.what()));
        }
        // Unlike in expectFailure there is no wait, so the warning has to be in the log by the
        // time init has thrown.
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getWarn(), "Unable to initialize charset converter"));
    }

    // Arrays read as Anys nest at most 512 deep, however the tree was made.
    void testAnyNestingLimit()
    {
        // The two depths lie on either side of the limit: 512 must be read in full, 513 must be
        // refused.
        for (size_t depth : {size_t(512), size_t(513)})
        {
            Json::Value root = nestedArrays(depth);
            JsonEncoding::PacketExtractor extractor(nullptr);
            extractor.init("UTF8");
            // The tree is handed over directly, without the text parser, so only the extractor's
            // own limit is at work. The extractor gets a pointer; root is declared before it and
            // so outlives it.
            extractor.setCurrent(&root);
            extractor.enterScope(jsontest::testNames);
            AnyW any;
            try
            {
                extractor.extractAny(0, any);
                // Getting here means that the read succeeded, which is right for 512 alone.
                CPPUNIT_ASSERT_EQUAL(size_t(512), depth);
                // Counts the levels by following element 0 downwards. The walk ends at the null in
                // the innermost array, which is not a vector, so 512 nested arrays count as 512
                // levels.
                size_t levels = 0;
                for (const AnyW* at = &any;
                     at->type() == ZERB::TypeInfo(ZERB::TypeInfo::AnyValue, ZERB::TypeInfo::Vector);
                     at = &ZERB::any_cast<const std::vector<AnyW>&>(*at)[0])
                {
                    // Counted before the test for emptiness, so that an empty vector would count
                    // as a level too.
                    ++levels;
                    // Without this break, the loop's step would take element 0 of an empty vector.
                    if (ZERB::any_cast<const std::vector<AnyW>&>(*at).empty())
                        break;
                }
                CPPUNIT_ASSERT_EQUAL(depth, levels);
            }
            catch (const JsonEncoding::InternalException& e)
            {
                // Only the deeper tree may be refused; a failure at 512 would mean that the limit
                // had become one level too strict.
                CPPUNIT_ASSERT_EQUAL(size_t(513), depth);
                CPPUNIT_ASSERT_EQUAL(std::string("vectors of Any values nest deeper than 512 levels"),
                                     std::string(e.what()));
            }
        }
    }

    // The range check that decides whether an integer of the text is read straight into its
    // destination: each type's bounds and the values just past them, for every width and sign,
    // including 64-bit unsigned types, where a negative value must not wrap into range.
    void testIntegerRangeOfEveryIntegerType()
    {
        using JsonEncoding::integerFits;
        const int64_t lowest = std::numeric_limits<int64_t>::min();
        const int64_t highest = std::numeric_limits<int64_t>::max();
        struct Case
        {
            const char* type;
            // Each instantiation takes its argument as an int64_t, so checks for all the types fit
            // in one table.
            bool (*fits)(int64_t);
            int64_t min; // the least value the type holds, from a 64-bit integer
            int64_t max; // the greatest value the type holds, up to INT64_MAX
        };
        // The bounds are limited to what an int64_t can carry: uint64_t really reaches further,
        // but its greatest value here is INT64_MAX, as the argument cannot be larger.
        const Case cases[] = {
            {"signed char", &integerFits<signed char>, SCHAR_MIN, SCHAR_MAX},
            {"unsigned char", &integerFits<unsigned char>, 0, UCHAR_MAX},
            {"short", &integerFits<short>, SHRT_MIN, SHRT_MAX},
            {"unsigned short", &integerFits<unsigned short>, 0, USHRT_MAX},
            {"int", &integerFits<int>, INT_MIN, INT_MAX},
            {"unsigned int", &integerFits<unsigned int>, 0, UINT_MAX},
            {"long", &integerFits<long>, LONG_MIN, LONG_MAX},
            {"int64_t", &integerFits<int64_t>, lowest, highest},
            {"uint64_t", &integerFits<uint64_t>, 0, highest},
            {"unsigned long long", &integerFits<unsigned long long>, 0, highest},
        };
        for (const Case& c : cases)
        {
            // Each type is tried with the same fixed values and its own two bounds. -1 matters
            // most for the unsigned types: converted to unsigned short it would wrap to 65535 and
            // seem to fit. Duplicates, as when a bound is 0, do no harm.
            const std::vector<int64_t> values = {lowest, lowest + 1, -1, 0, 1, c.min, c.max, highest - 1, highest};
            // The expected answer comes from comparing plain signed 64-bit numbers, so nothing is
            // converted to the type under test. For unsigned char, 255 gives true and -1 gives
            // false.
            for (const int64_t value : values)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(c.type) + " " + std::to_string(value),
                                             value >= c.min && value <= c.max, c.fits(value));
            // For the signed 64-bit types the least value is already lowest, and taking 1 from it
            // would overflow, so there is nothing below to try. For signed char this tries -129.
            if (c.min > lowest)
                CPPUNIT_ASSERT_MESSAGE(std::string(c.type) + " below", !c.fits(c.min - 1));
            // The same guard at the upper end: it skips the types whose bound is INT64_MAX, signed
            // or unsigned, and tries 128 for signed char or 65536 for unsigned short.
            if (c.max < highest)
                CPPUNIT_ASSERT_MESSAGE(std::string(c.type) + " above", !c.fits(c.max + 1));
        }
    }
};

// The fixture's class is declared only in this source, so Register reaches it through this
// function.
void JsonEncoding::UnitTest::registerJsonExtractorTest()
{
    selftest::registerSuite<JsonExtractorTest>("JsonExtractorTest");
}
