/*
 * Pins down the exact JSON text that packet inserter calls produce. The tables pair a small
 * callback with its expected text, and compact() runs the callback against an inserter and returns
 * what was written, so a comparison covers member order, number format and nesting at once. The
 * stored-record and failed-init checks drive a PacketInserter directly instead, through init(),
 * setCurrent() and insertSelf(). Field arguments are indexes into the names of the current scope,
 * which is why index 0 comes out as "Test" in the tables. The suite reaches the test runner
 * through the registration function at the end.
 */
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/PacketInserter.h"
#include "JsonEncodingUnitTest.h"
#include "JsonTestSupport.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "Json/FastWriter.h"
#include "Json/StyledWriter.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstdint>
#include <string>
#include <vector>

using jsontest::compact;
using jsontest::FourNumbers;
using jsontest::Holder;
using jsontest::NoFields;
using ZERB::AnyA;
using ZERB::AnyW;
using ZERB::IPacketInserter;

class JsonInserterTest : public CppUnit::TestFixture
{
    // CppUnit runs just the methods listed between these macros; a new test method that is not
    // added here compiles but is never executed.
    CPPUNIT_TEST_SUITE(JsonInserterTest);
    CPPUNIT_TEST(testCompactForms);
    CPPUNIT_TEST(testAnyForms);
    CPPUNIT_TEST(testRecordsAndSequences);
    CPPUNIT_TEST(testStoredRecordText);
    CPPUNIT_TEST(testCharacterSets);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each field kind in its JSON form under the name "Test".
    void testCompactForms()
    {
        // The number rows fix the digits as well as the value. 2.33 prints as 2.330, with one zero
        // kept after the last nonzero digit, while 1e15 prints with no decimal point. 0.1 + 0.2
        // needs 17 digits, since 16 would read back as 0.3, a different double. 124.456f has no
        // exact float, so widening it to double exposes the tail in 124.4560012817383.
        const struct
        {
            // The byte rows can be checked by hand: 117, 23, 113 is the 24 bits 011101 010001
            // 011101 110001, or 29, 17, 29, 49, giving "dRdx". A lone 117 fills one group and two
            // bits of the next, giving "dQ" and two padding signs.
            jsontest::Write write;
            const char* text;
        } cases[] = {
            // clang-format off
            {[](IPacketInserter&) {}, "null"},
            {[](IPacketInserter& in) { in.insertInt(0, 1244545235); }, R"({"Test":1244545235})"},
            {[](IPacketInserter& in) { in.insertShort(0, 12345); }, R"({"Test":12345})"},
            {[](IPacketInserter& in) { in.insertInt(0, 5); }, R"({"Test":5})"},
            {[](IPacketInserter& in) { in.insertByte(0, 255); }, R"({"Test":255})"},
            {[](IPacketInserter& in) { in.insertLong(0, -1223454344523234345); }, R"({"Test":-1223454344523234345})"},
            {[](IPacketInserter& in) { in.insertBool(0, true); }, R"({"Test":true})"},
            {[](IPacketInserter& in) { in.insertDouble(0, 2.33); }, R"({"Test":2.330})"},
            {[](IPacketInserter& in) { in.insertDouble(0, 1e15); }, R"({"Test":1000000000000000})"},
            {[](IPacketInserter& in) { in.insertDouble(0, 0.1 + 0.2); }, R"({"Test":0.30000000000000004})"},
            {[](IPacketInserter& in) { in.insertFloat(0, 124.456f); }, R"({"Test":124.4560012817383})"},
            {[](IPacketInserter& in) { in.insertFloatSequence(0, {124.456f, -654.2125f, 7.632125f}); },
             R"({"Test":[124.4560012817383,-654.2125244140625,7.632124900817871]})"},
            {[](IPacketInserter& in) { in.insertDoubleSequence(0, {1233434.434556, -634543543.2134542, -63443.21345435543}); },
             R"({"Test":[1233434.4345560,-634543543.2134542,-63443.21345435543]})"},
            {[](IPacketInserter& in) { in.insertString(0, std::string("App")); }, R"({"Test":"App"})"},
            {[](IPacketInserter& in) { in.insertString(0, std::wstring(L"App")); }, R"({"Test":"App"})"},
            {[](IPacketInserter& in) { in.insertString(0, std::string("say \"hi\"\n")); }, R"({"Test":"say \"hi\"\n"})"},
            {[](IPacketInserter& in) { in.insertStringSequence(0, std::vector<std::wstring>{L"App", L"Nut", L"Duh"}); },
             R"({"Test":["App","Nut","Duh"]})"},
            {[](IPacketInserter& in) { in.insertBoolSequence(0, {true, false, true}); }, R"({"Test":[true,false,true]})"},
            {[](IPacketInserter& in) { in.insertShortSequence(0, {12345, 6543, -23345}); }, R"({"Test":[12345,6543,-23345]})"},
            // One Base64 string, not an array; empty bytes are the empty string.
            {[](IPacketInserter& in) { in.insertByteSequence(0, {117, 23, 113}); }, R"({"Test":"dRdx"})"},
            {[](IPacketInserter& in) { in.insertByteSequence(0, {117}); }, R"({"Test":"dQ=="})"},
            {[](IPacketInserter& in) { in.insertByteSequence(0, {}); }, R"({"Test":""})"},
            // Every other empty sequence is an empty array, never null.
            {[](IPacketInserter& in) { in.insertBoolSequence(0, {}); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertShortSequence(0, {}); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertIntSequence(0, {}); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertLongSequence(0, {}); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertFloatSequence(0, {}); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertDoubleSequence(0, {}); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertStringSequence(0, std::vector<std::string>()); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertStringSequence(0, std::vector<std::wstring>()); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertAnySequence(0, std::vector<AnyA>()); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertAnySequence(0, std::vector<AnyW>()); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertRecordSequenceHeader(0, 0); }, R"({"Test":[]})"},
            // clang-format on
            // A later write of a field replaces the earlier one, whatever its kind.
            {[](IPacketInserter& in) {
                 // Going from array to string shows that none of the three old elements survive
                 // and that the node changes kind.
                 in.insertIntSequence(0, {1, 2, 3});
                 in.insertString(0, std::string("x"));
             },
             R"({"Test":"x"})"},
            {[](IPacketInserter& in) {
                 // The opposite direction: a plain number has to give way to an array, not become
                 // its first element.
                 in.insertInt(0, 7);
                 in.insertIntSequence(0, {1});
             },
             R"({"Test":[1]})"},
            {[](IPacketInserter& in) {
                 // A record that writes no fields is null, not an empty object, so the four
                 // members of the earlier record must be dropped even though the second record
                 // inserts nothing over them.
                 in.insertRecord(0, FourNumbers(1, 2, 3, 4));
                 in.insertRecord(0, NoFields());
             },
             R"({"Test":null})"},
            {[](IPacketInserter& in) {
                 // The sequence shrinks from four elements to two; if the old array were reused
                 // without clearing, 7 and 8 would still show at the end.
                 in.insertLongSequence(0, {5, 6, 7, 8});
                 // Elements without fields still take their place as null, so the array length
                 // equals the record count.
                 jsontest::insertRecords(in, 0, std::vector<NoFields>(2));
             },
             R"({"Test":[null,null]})"},
        };
        // The assertion throws on a mismatch, so the first failing row ends the test and later
        // rows are not tried. The failure message carries both texts, which is how to find the
        // row, as the reported source position is the same for them all.
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL(std::string(c.text), compact(c.write));
    }

    void testAnyForms()
    {
        // The type held by the Any decides the JSON form. An Any holding nothing is null, while an
        // Any holding an empty vector is []. The cast on -4 selects the 16-bit type, because the
        // bare literal would be an int.
        const struct
        {
            jsontest::Write write;
            const char* text;
        } cases[] = {
            // clang-format off
            {[](IPacketInserter& in) { in.insertAny(0, AnyA("text")); }, R"({"Test":"text"})"},
            {[](IPacketInserter& in) { in.insertAny(0, AnyW(L"text")); }, R"({"Test":"text"})"},
            {[](IPacketInserter& in) { in.insertAny(0, AnyA()); }, R"({"Test":null})"},
            {[](IPacketInserter& in) { in.insertAny(0, AnyA(3.23)); }, R"({"Test":3.230})"},
            {[](IPacketInserter& in) { in.insertAny(0, AnyA(static_cast<int16_t>(-4))); }, R"({"Test":-4})"},
            {[](IPacketInserter& in) { in.insertAny(0, AnyW(false)); }, R"({"Test":false})"},
            // Bytes inside an Any are numbers, not Base64.
            {[](IPacketInserter& in) { in.insertAny(0, AnyA(std::vector<uint8_t>{117, 23, 113})); }, R"({"Test":[117,23,113]})"},
            {[](IPacketInserter& in) { in.insertAny(0, AnyW(std::vector<std::wstring>{L"a", L""})); }, R"({"Test":["a",""]})"},
            {[](IPacketInserter& in) { in.insertAny(0, AnyA(std::vector<float>())); }, R"({"Test":[]})"},
            {[](IPacketInserter& in) { in.insertAnySequence(0, std::vector<AnyA>{AnyA("text"), AnyA(), AnyA(3.23)}); },
             R"({"Test":["text",null,3.230]})"},
            // clang-format on
            {[](IPacketInserter& in) {
                 // Nesting is followed to any inner Any: the first element is itself a sequence of
                 // 1 and an empty Any, giving [1,null], and the second is a plain bool vector,
                 // giving [true].
                 in.insertAny(0, AnyW(std::vector<AnyW>{AnyW(std::vector<AnyW>{AnyW(1L), AnyW()}),
                                                        AnyW(std::vector<bool>{true})}));
             },
             R"({"Test":[[1,null],[true]]})"},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL(std::string(c.text), compact(c.write));
    }

    // Records are objects in name order; sequences of them nest, and after the last element the
    // writer is back on the object that holds the sequence.
    void testRecordsAndSequences()
    {
        // The constructor takes byte, short, int, long, yet the text is sorted by name, so lVal
        // precedes shortVal. The long value lies above 2^53 and would lose its last digits if it
        // passed through a double.
        CPPUNIT_ASSERT_EQUAL(
            std::string(R"({"Test":{"byteVal":117,"intVal":1244545235,"lVal":1244554344523234345,"shortVal":12345}})"),
            compact([](IPacketInserter& in) {
                in.insertRecord(0, FourNumbers(117, 12345, 1244545235, 1244554344523234345));
            }));

        Holder first;
        first.items = {FourNumbers(117, 12345, 1244545235, 1244554344523234345), FourNumbers(23, 6543, -332343421, 5),
                       FourNumbers(113, -23345, 175475235, -1223454344523234345)};
        first.inner = FourNumbers(1, 2, 3, 4);
        first.after = 9;
        // Left at its defaults to show that zero fields are still written and that an empty inner
        // sequence is [] rather than being left out.
        Holder second;
        char const* twoNames[] = {"Test", "Next"};
        const std::string text = compact([&](IPacketInserter& in) {
            // Indexes 0 and 1 refer to twoNames until the matching leaveScope(), so the two calls
            // must stay paired around the inserts.
            in.enterScope(twoNames);
            jsontest::insertRecords(in, 0, std::vector<Holder>{first, second});
            // Written after the sequence on purpose: if the writer were still inside the last
            // Holder, "Next" would appear there instead of beside "Test". It comes first in the
            // text because members are sorted by name.
            in.insertInt(1, 77);
            in.leaveScope();
        });
        CPPUNIT_ASSERT_EQUAL(
            std::string(
                R"({"Next":77,"Test":[{"after":9,"inner":{"byteVal":1,"intVal":3,"lVal":4,"shortVal":2},"items":[)"
                R"({"byteVal":117,"intVal":1244545235,"lVal":1244554344523234345,"shortVal":12345},)"
                R"({"byteVal":23,"intVal":-332343421,"lVal":5,"shortVal":6543},)"
                R"({"byteVal":113,"intVal":175475235,"lVal":-1223454344523234345,"shortVal":-23345}]},)"
                R"({"after":0,"inner":{"byteVal":0,"intVal":0,"lVal":0,"shortVal":0},"items":[]}]})"),
            text);
    }

    // A record written on its own into a fresh root, printed with the styled writer.
    void testStoredRecordText()
    {
        jsontest::Stored record;
        record.iks = 88;
        record.ei = "Y";
        record.zet = 2.33;
        Json::Value root;
        // No packet is handed in; the output goes to the Json::Value given to setCurrent(), so
        // root must stay alive while the inserter writes.
        JsonEncoding::PacketInserter inserter(nullptr);
        // init() opens the character set converter, so it comes before the record with its text
        // field is inserted.
        inserter.init("UTF8");
        inserter.setCurrent(&root);
        record.insertSelf(inserter);
        CPPUNIT_ASSERT_EQUAL(std::string("{\n"
                                         "   \"ei\" : \"Y\",\n"
                                         "   \"iks\" : 88,\n"
                                         "   \"zet\" : 2.330\n"
                                         "}\n"),
                             Json::StyledWriter().write(root));
        // Writing into a caller's root must not create a packet along the way.
        CPPUNIT_ASSERT(inserter.getPacket() == nullptr);
    }

    // Text leaves as UTF-8 from the active set and from UTF-32; a set that cannot be opened is refused.
    void testCharacterSets()
    {
        // Covers two-, three- and four-byte UTF-8 sequences. The letter e is spelled \x65 because
        // a hex escape takes in every hex digit that follows, so "\x9Fe" would be read as the
        // single value 0x9FE.
        const std::string utf8 = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x98\x80";
        const std::string expected = "{\"Test\":[\"" + utf8 + "\",\"" + utf8 + "\"]}";
        CPPUNIT_ASSERT_EQUAL(expected, compact([&](IPacketInserter& in) {
                                 in.insertStringSequence(0, std::vector<std::string>{utf8, utf8});
                             }));
        CPPUNIT_ASSERT_EQUAL(expected, compact([&](IPacketInserter& in) {
                                 in.insertStringSequence(
                                     0, std::vector<std::wstring>{L"Gr\u00FC\u00DFe \u20AC \U0001F600",
                                                                  L"Gr\u00FC\u00DFe \u20AC \U0001F600"});
                             }));
        // The same two letters are single bytes in ISO-8859-1: 0xFC becomes C3 BC and 0xDF becomes
        // C3 9F, so the result differs from the input bytes.
        CPPUNIT_ASSERT_EQUAL(
            std::string("{\"Test\":\"Gr\xC3\xBC\xC3\x9F\x65\"}"),
            compact([](IPacketInserter& in) { in.insertString(0, std::string("Gr\xFC\xDF\x65")); }, "ISO-8859-1"));

        // Must exist before init() is called, since it has to see the warning logged during the
        // failure.
        selftest::LogCapture capture("ZERB.Exceptions.JsonEncoding.InternalException");
        JsonEncoding::PacketInserter inserter(nullptr);
        try
        {
            inserter.init("NO-SUCH-CHARSET");
            // Throws a CppUnit exception, which the handler below does not catch, so a successful
            // init() is reported as a failure.
            CPPUNIT_FAIL("opened an unknown character set");
        }
        catch (const JsonEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Unable to initialize charset converter"), std::string(e.what()));
        }
        // Expects exactly one warning: both a silent failure and one logged twice fail here.
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getWarn(), "Unable to initialize charset converter"));
    }
};

// There is no static registration macro, so the suite becomes known to the registry when this
// function is called.
void JsonEncoding::UnitTest::registerJsonInserterTest()
{
    selftest::registerSuite<JsonInserterTest>("JsonInserterTest");
}
