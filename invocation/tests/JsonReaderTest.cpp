/*
 * Feeds short JSON texts to the reader and compares what comes back: the tree, the formatted
 * errors, the attached comments or the addresses of the containers. The two helpers at the top
 * carry the plain cases, one turning a parse into its error text and the other into its tree,
 * while tests about reuse, comments or streams drive a reader of their own. Expected trees are
 * given as compact text or built by hand through the value interface, so reader, writer and value
 * are checked against each other. The tests share no state, and what must outlive a parse, such as
 * a reader's kept room, is a local of the test that needs it.
 */
#include "selftest/SuiteRegistry.h"
#include "Json/BlockCache.h"
#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/Value.h"
#include "Json/ValueConstIterator.h"
#include "Json/ValueIterator.h"

#include <cppunit/extensions/HelperMacros.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The formatted errors of parsing text, or "ok".
std::string parseErrors(const std::string& text, const Json::Features& features = Json::Features())
{
    Json::Reader reader(features);
    Json::Value root;
    if (reader.parse(text, root))
        return "ok";
    // The messages live in the reader, so they must be fetched from the same object that refused
    // the text. Comparing the result with "ok" therefore tests acceptance, and comparing it with a
    // message tests both the refusal and its position.
    return reader.getFormatedErrorMessages();
}

// Returns the tree of a text that is expected to parse. A refusal is thrown with the reader's own
// messages, so a test stops with the reason instead of going on to compare a half-filled tree.
Json::Value parsedJson(const std::string& text)
{
    Json::Reader reader;
    Json::Value root;
    if (!reader.parse(text, root))
        throw std::runtime_error(reader.getFormatedErrorMessages());
    return root;
}

// For depth 3 this gives "[[[]]]": as many arrays as depth says, the innermost one empty. The
// depth must not be negative, because it is converted to an unsigned length.
std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

class JsonReaderTest : public CppUnit::TestFixture
{
    // A test method runs only if it is listed here; one that is merely defined in the class
    // compiles and stays silent.
    CPPUNIT_TEST_SUITE(JsonReaderTest);
    CPPUNIT_TEST(testNumbersAreTypedByMagnitude);
    CPPUNIT_TEST(testNonFiniteWordsAndRangeLimits);
    CPPUNIT_TEST(testDecimalsReadAsTheFullConversionReadsThem);
    CPPUNIT_TEST(testErrorMessagesWithLineAndColumn);
    CPPUNIT_TEST(testStringEscapes);
    CPPUNIT_TEST(testEveryEscapeAtEveryOffset);
    CPPUNIT_TEST(testValuesReplacedInPlace);
    CPPUNIT_TEST(testObjectMembers);
    CPPUNIT_TEST(testMembersInAnyOrderReadAsIfEachNameReusedItsMember);
    CPPUNIT_TEST(testSameLineCommentsReachValuesOfGrowingContainers);
    CPPUNIT_TEST(testManyMembersInDescendingOrderAreReadInLinearithmicTime);
    CPPUNIT_TEST(testTextAfterTheRootIsIgnoredUnlessRefused);
    CPPUNIT_TEST(testStrictRoot);
    CPPUNIT_TEST(testCommentsRefusedOrPassedOver);
    CPPUNIT_TEST(testCommentsAreAttachedToValues);
    CPPUNIT_TEST(testRootKeepsWhatWasReadBeforeAnError);
    CPPUNIT_TEST(testStreamInputEndsAtByte0xFF);
    CPPUNIT_TEST(testDeepNestingIsRefused);
    CPPUNIT_TEST(testReadContainersOfEverySizeBehaveAsBuiltOnes);
    CPPUNIT_TEST(testTreeReadAgainFromItsFreedBlocksGetsThemBackInPlace);
    CPPUNIT_TEST_SUITE_END();

public:
    // An integer takes the narrowest type that holds it: 0 to 255 is a byte, other values down to
    // -32768 and up to 32767 a short, then int, then long, and double beyond that. The byte is
    // unsigned, which is why -1 is already a short. A point or an exponent makes a double whatever
    // the value, so 1.0 is not a byte.
    void testNumbersAreTypedByMagnitude()
    {
        struct Case
        {
            const char* text;
            Json::ValueType type;
            double value;
        };
        // Both sides of each limit are listed, since an error of one in a limit shows only there.
        // Leading zeros do not count towards the magnitude, and a lone minus reads as 0. In "1+2",
        // "1-2" and "2.5e" the number token is longer than the number in it: the conversion stops
        // at the first character that does not fit and the rest is dropped, giving 1, 1 and 2.5.
        const Case cases[] = {
            {"255", Json::typeByte, 255},
            {"256", Json::typeShort, 256},
            {"-1", Json::typeShort, -1},
            {"-0", Json::typeByte, 0},
            {"-", Json::typeByte, 0},
            {"32767", Json::typeShort, 32767},
            {"-32768", Json::typeShort, -32768},
            {"32768", Json::typeInt, 32768},
            {"-32769", Json::typeInt, -32769},
            {"-2147483648", Json::typeInt, -2147483648.0},
            {"2147483648", Json::typeLong, 2147483648.0},
            {"-2147483649", Json::typeLong, -2147483649.0},
            {"1234567890123456789", Json::typeLong, 1234567890123456789.0},
            {"9223372036854775807", Json::typeLong, 9223372036854775807.0},
            {"-9223372036854775808", Json::typeLong, -9223372036854775808.0},
            {"9223372036854775808", Json::typeDouble, 9223372036854775808.0},
            {"-9223372036854775809", Json::typeDouble, -9223372036854775809.0},
            {"12345678901234567890", Json::typeDouble, 12345678901234567890.0},
            {"-99999999999999999999", Json::typeDouble, -99999999999999999999.0},
            {"00000000000000000000001", Json::typeByte, 1},
            {"1.0", Json::typeDouble, 1.0},
            {"1e2", Json::typeDouble, 100.0},
            {"5E-1", Json::typeDouble, 0.5},
            {"-.5", Json::typeDouble, -0.5},
            {"1.", Json::typeDouble, 1.0},
            {"1+2", Json::typeDouble, 1.0},
            {"1-2", Json::typeDouble, 1.0},
            {"2.5e", Json::typeDouble, 2.5},
            {"0.1", Json::typeDouble, 0.1},
        };
        for (const Case& c : cases)
        {
            Json::Value value = parsedJson(c.text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.type, value.type());
            // A double cannot tell the largest longs apart: 9223372036854775807 and
            // 9223372036854775808 are the same double. Here only the type check separates them,
            // and the exact digits are checked by the second table.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.value, value.asDouble());
        }
        // Every integer a long holds comes back exactly, however many digits it is written with.
        const std::pair<const char*, int64_t> longs[] = {
            {"1234567890123456789", 1234567890123456789},      {"9223372036854775807", Json::Value::maxLong},
            {"9223372036854775806", Json::Value::maxLong - 1}, {"9223372036854775799", 9223372036854775799},
            {"-9223372036854775808", Json::Value::minLong},    {"-9223372036854775807", Json::Value::minLong + 1},
            {"-0009223372036854775808", Json::Value::minLong},
        };
        for (const auto& c : longs)
        {
            // The value is read back as a long, without passing through a double, so a result that
            // is off by one fails. 9223372036854775806 and 9223372036854775807 would look alike in
            // the loop above.
            const Json::Value value = parsedJson(c.first);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.first, Json::typeLong, value.type());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.first, c.second, value.asLong());
        }
    }

    void testNonFiniteWordsAndRangeLimits()
    {
        // The first four elements are words, the others are numbers at or past the range of a
        // double: 1e400 overflows to infinity, 1e-400 underflows to zero, and 4.9e-324 is the
        // smallest subnormal, which must not be flushed to zero.
        Json::Value words = parsedJson("[inf, -inf, nan, -nan, 1e400, -1e400, 1e-400, 4.9e-324]");
        CPPUNIT_ASSERT_EQUAL(8ul, words.size());
        for (unsigned long i = 0; i < words.size(); ++i)
            CPPUNIT_ASSERT(words[i].isDouble());
        CPPUNIT_ASSERT_EQUAL(std::numeric_limits<double>::infinity(), words[0].asDouble());
        CPPUNIT_ASSERT_EQUAL(-std::numeric_limits<double>::infinity(), words[1].asDouble());
        // A NaN is unequal to itself, so it cannot go through an equality assertion. The sign bit
        // is the one thing that distinguishes "nan" from "-nan" here.
        CPPUNIT_ASSERT(std::isnan(words[2].asDouble()) && !std::signbit(words[2].asDouble()));
        CPPUNIT_ASSERT(std::isnan(words[3].asDouble()) && std::signbit(words[3].asDouble()));
        CPPUNIT_ASSERT_EQUAL(std::numeric_limits<double>::infinity(), words[4].asDouble());
        CPPUNIT_ASSERT_EQUAL(-std::numeric_limits<double>::infinity(), words[5].asDouble());
        CPPUNIT_ASSERT_EQUAL(0.0, words[6].asDouble());
        CPPUNIT_ASSERT_EQUAL(std::numeric_limits<double>::denorm_min(), words[7].asDouble());
        // Other spellings are still refused.
        CPPUNIT_ASSERT(parseErrors("[infinity]") != "ok");
        CPPUNIT_ASSERT(parseErrors("[Inf]") != "ok");
        CPPUNIT_ASSERT(parseErrors("[-in]") != "ok");
    }

    // Decimals are decoded while they are scanned when that rounds as the full conversion does;
    // every other number goes the long way. Either way the double is the one from_chars gives for
    // the longest number at the text's start, to the bit, and at any place in an array.
    void testDecimalsReadAsTheFullConversionReadsThem()
    {
        // Hand-picked texts near the places where a short way of decoding could round differently:
        // many digits, many decimals, and 9007199254740993, which is 2^53 + 1 and lies exactly
        // halfway between two doubles. The ones with an exponent, a second point or a trailing
        // sign check that the scan notices a number that goes on past its decimals.
        std::vector<std::string> texts = {
            "0.1",
            "-0.0",
            "0.0",
            "00.5",
            "-12.25",
            "3.1415926535897932",
            "123456789012345678.9",
            "1234567890123456789.1",
            "9223372036854775807.5",
            "99999999999999999999.5",
            "9007199254740992.0",
            "9007199254740993.0",
            "900719925474099.3",
            "0.000000000000000001",
            "0.0000000000000000001",
            "1.5e3",
            "1.5E-3",
            "2.5e",
            "1.5.3",
            "1.5-2",
            "1.25+",
            "-141.123456",
            "42.000001",
        };
        // The seed is fixed and the standard defines this generator's sequence, so a failing text
        // turns up again on the next run.
        std::mt19937_64 random(7);
        for (int i = 0; i < 3000; ++i)
        {
            // Up to 20 digits around the point, so that both sides of every limit come up.
            std::string text = random() % 2 ? "-" : "";
            // One to ten digits go before the point and one to twelve after it. Leading zeros may
            // occur, as in "007.50", and must not disturb the result.
            const unsigned integerDigits = 1 + random() % 10;
            const unsigned fractionDigits = 1 + random() % 12;
            for (unsigned d = 0; d < integerDigits; ++d)
                text += static_cast<char>('0' + random() % 10);
            text += '.';
            for (unsigned d = 0; d < fractionDigits; ++d)
                text += static_cast<char>('0' + random() % 10);
            texts.push_back(text);
        }
        for (const std::string& text : texts)
        {
            double expected = 0;
            // The returned status is not needed: from_chars stops at the first character that
            // cannot belong to the number and keeps what it has read, so "1.5-2" gives 1.5 and
            // "2.5e" gives 2.5. That is also what the reader is expected to return.
            std::from_chars(text.data(), text.data() + text.size(), expected);
            // The number stands alone, as the only element, between two others and as a member's
            // value. Alone, it ends where the text ends; in the other three a bracket, comma or
            // brace follows it directly.
            for (const std::string& document : {text, "[" + text + "]", "[1," + text + ",2]", "{\"a\":" + text + "}"})
            {
                const Json::Value root = parsedJson(document);
                // Finds the number in whichever document was read: member "a" of an object,
                // element 1 of the three-element array, element 0 of the one-element array, or the
                // root itself.
                const Json::Value& read = root.type() == Json::typeObject  ? root["a"]
                                          : root.type() == Json::typeArray ? root[root.size() > 1 ? 1 : 0]
                                                                           : root;
                CPPUNIT_ASSERT_MESSAGE(document, read.isDouble());
                const double got = read.asDouble();
                // The bytes are compared because == takes 0.0 and -0.0 as equal, and "-0.0" must
                // keep its sign.
                CPPUNIT_ASSERT_MESSAGE(document, std::memcmp(&got, &expected, sizeof(got)) == 0);
            }
        }
    }

    // Lines and columns count from 1 and name the token at which the reader gave up. In "[1 2]"
    // that is the 2, the fourth character, because a comma or bracket was due there.
    void testErrorMessagesWithLineAndColumn()
    {
        struct Case
        {
            const char* text;
            std::string expected;
        };
        const std::string valueExpected = "  Syntax error: value, object or array expected.\n";
        const Case cases[] = {
            {"", "* Line 1, Column 1\n" + valueExpected},
            {"// only a comment\n", "* Line 2, Column 1\n" + valueExpected},
            {"-e", "* Line 1, Column 1\n  '-e' is not a number.\n"},
            {"[1 2]", "* Line 1, Column 4\n  Missing ',' or ']' in array declaration\n"},
            {"[1,]", "* Line 1, Column 4\n" + valueExpected},
            {"{\"a\":1,}", "* Line 1, Column 8\n  Missing '}' or object member name\n"},
            {"{\"a\" 1}", "* Line 1, Column 6\n  Missing ':' after object member name\n"},
            {"{\"a\":1 \"b\":2}", "* Line 1, Column 8\n  Missing ',' or '}' in object declaration\n"},
            {"{1:2}", "* Line 1, Column 2\n  Missing '}' or object member name\n"},
            {"[\n   x]", "* Line 2, Column 4\n" + valueExpected},
            {"[\r\n   x]", "* Line 2, Column 4\n" + valueExpected},
            {"[\r\r   x]", "* Line 3, Column 4\n" + valueExpected},
            {"[tru]", "* Line 1, Column 2\n" + valueExpected},
            {"[\"open", "* Line 1, Column 2\n" + valueExpected},
            {"[1, /* open", "* Line 1, Column 5\n" + valueExpected},
            // Only the first error of a nesting chain counts.
            {"[[1 2], [3 4]]", "* Line 1, Column 5\n  Missing ',' or ']' in array declaration\n"},
            {"{\"a\":[1,\n{\"b\" 2}]}", "* Line 2, Column 6\n  Missing ':' after object member name\n"},
        };
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.expected, parseErrors(c.text));

        // A reader may be used again after a failure. The next parse must drop the earlier errors,
        // otherwise the good text would still report the missing comma of the bad one.
        Json::Reader reader;
        Json::Value root;
        CPPUNIT_ASSERT(!reader.parse("[1 2]", root));
        CPPUNIT_ASSERT(reader.parse("[1, 2]", root));
        CPPUNIT_ASSERT_EQUAL(std::string(), reader.getFormatedErrorMessages());
    }

    void testStringEscapes()
    {
        CPPUNIT_ASSERT_EQUAL(std::string("\"\\/\b\f\n\r\t"), parsedJson("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"").asString());
        // Code points become UTF-8 of one, two and three bytes, with hexadecimal digits accepted
        // in either case.
        CPPUNIT_ASSERT_EQUAL(std::string("A\xC3\xA9\xE2\x82\xAC"), parsedJson("\"\\u0041\\u00e9\\u20AC\"").asString());
        // Two surrogates form one code point: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 -
        // 0xDC00) = 0x1F600, which takes four bytes in UTF-8.
        CPPUNIT_ASSERT_EQUAL(std::string("\xF0\x9F\x98\x80"), parsedJson("\"\\uD83D\\uDE00\"").asString());
        // A second half without a first one is not refused. It is encoded like an ordinary code
        // point, giving three bytes.
        CPPUNIT_ASSERT_EQUAL(std::string("\xED\xB8\x80"), parsedJson("\"\\uDE00\"").asString());
        CPPUNIT_ASSERT_EQUAL(std::string("a"), parsedJson("\"a\\u0000b\"").asString());
        // Raw bytes pass unchecked, control characters included.
        CPPUNIT_ASSERT_EQUAL(std::string("\t\xFF"), parsedJson("\"\t\xFF\"").asString());

        struct Case
        {
            const char* text;
            std::string expected;
        };
        const Case cases[] = {
            {"\"a\\qb\"", "* Line 1, Column 1\n  Bad escape sequence in string\nSee Line 1, Column 5 for detail.\n"},
            {"\"\\u12\"", "* Line 1, Column 1\n  Bad unicode escape sequence in string: four digits expected.\n"
                          "See Line 1, Column 4 for detail.\n"},
            {"\"\\u12G4\"", "* Line 1, Column 1\n  Bad unicode escape sequence in string: hexadecimal digit "
                            "expected.\nSee Line 1, Column 7 for detail.\n"},
            {"\"\\uD83D\"", "* Line 1, Column 1\n  additional six characters expected to parse unicode surrogate "
                            "pair.\nSee Line 1, Column 8 for detail.\n"},
            {"\"\\uD83Dabcdef\"", "* Line 1, Column 1\n  expecting another \\u token to begin the second half of a "
                                  "unicode surrogate pair\nSee Line 1, Column 9 for detail.\n"},
            {"\"\\uD83D\\xabcd\"", "* Line 1, Column 1\n  expecting another \\u token to begin the second half of a "
                                   "unicode surrogate pair\nSee Line 1, Column 10 for detail.\n"},
            {"{\"\\q\":1}", "* Line 1, Column 2\n  Bad escape sequence in string\nSee Line 1, Column 5 for detail.\n"},
        };
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.expected, parseErrors(c.text));
    }

    // Texts are scanned 16 bytes at a time: every escape, before and after those steps, as a
    // value, as a member name and as an element; and left open.
    void testEveryEscapeAtEveryOffset()
    {
        // Each pair holds the text as written and the bytes it must become. The last two are no
        // escapes: a raw two-byte character that passes unchanged, and nothing at all, which
        // checks the plain scan at each length.
        const std::pair<std::string, std::string> escapes[] = {{"\\\"", "\""},
                                                               {"\\\\", "\\"},
                                                               {"\\/", "/"},
                                                               {"\\b", "\b"},
                                                               {"\\f", "\f"},
                                                               {"\\n", "\n"},
                                                               {"\\r", "\r"},
                                                               {"\\t", "\t"},
                                                               {"\\u0041", "A"},
                                                               {"\\u00e9", "\xC3\xA9"},
                                                               {"\\u001B", "\x1B"},
                                                               {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
                                                               {"\xC3\xA9", "\xC3\xA9"},
                                                               {"", ""}};
        // Forty offsets in a row are more than two steps of 16, so an escape meets each position
        // within a step, and the longer ones are also cut in two by the end of a step.
        for (std::size_t offset = 0; offset < 40; ++offset)
            for (const auto& escape : escapes)
            {
                const std::string before(offset, 'x');
                // The two letters behind the escape show that the scan picks up again at the right
                // byte. If it skipped or repeated one after decoding, the tail would differ.
                const std::string expected = before + escape.second + "yz";
                const std::string quoted = "\"" + before + escape.first + "yz\"";
                CPPUNIT_ASSERT_EQUAL_MESSAGE(quoted, expected, parsedJson(quoted).asString());
                // One document uses the same string as a name, as a member's value and as an
                // element. The name "~" cannot collide with it, since the tested string ends in
                // "yz".
                const Json::Value object = parsedJson("{" + quoted + ":" + quoted + ",\"~\":[" + quoted + "]}");
                CPPUNIT_ASSERT_EQUAL_MESSAGE(quoted, expected, object[expected].asString());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(quoted, expected, object["~"][0].asString());
                // The text stops right after the escape, with no closing quote. For \" this makes
                // sure that the escaped quote is not taken for the end of the string.
                CPPUNIT_ASSERT_MESSAGE(quoted, parseErrors("[\"" + before + escape.first) != "ok");
            }
        // A member name ends at its first NUL byte, raw or escaped.
        CPPUNIT_ASSERT(parsedJson(std::string("{\"a\0b\":1}", 9)).isMember("a"));
        CPPUNIT_ASSERT(parsedJson("{\"\\u0000b\":1}").isMember(""));
    }

    // A value read over one that holds something else (a repeated member, a root that is not
    // null) takes the new type and payload, whatever the old one was.
    void testValuesReplacedInPlace()
    {
        // One text for each kind of value that may already be in place, among them containers and
        // a string, which have contents that must give way to the new value.
        const char* const previous[] = {"\"text\"", "[1,2]", "{\"b\":{}}", "-7", "2.5", "true", "null"};
        // The five numbers are chosen to come out as byte, short, int, long and double, so each
        // numeric type is written over each earlier kind.
        const char* const next[] = {"2", "-300", "70000", "5000000000", "0.25", "false", "null", "\"s\"", "[3]", "{}"};
        for (const char* first : previous)
            for (const char* second : next)
            {
                const std::string text = std::string("{\"a\":") + first + ",\"a\":" + second + "}";
                CPPUNIT_ASSERT_MESSAGE(text, parsedJson(text)["a"] == parsedJson(second));
                Json::Reader reader;
                // The root is filled before the parse. The second text must replace it, not add to
                // it: "[1,2]" followed by "[3]" has to leave a single element.
                Json::Value root = parsedJson(first);
                CPPUNIT_ASSERT(reader.parse(second, root));
                CPPUNIT_ASSERT_MESSAGE(text, root == parsedJson(second));
            }
    }

    void testObjectMembers()
    {
        Json::Value twice = parsedJson("{\"a\":1,\"a\":2}");
        CPPUNIT_ASSERT_EQUAL(1ul, twice.size());
        // The expected value is built from an unsigned char because 2 is read as a byte, so both
        // sides have the same type.
        CPPUNIT_ASSERT(twice["a"] == Json::Value(static_cast<unsigned char>(2)));

        // A trailing comma passes only after a member named "".
        Json::Value emptyName = parsedJson("{\"\":1,}");
        CPPUNIT_ASSERT(emptyName.isMember(""));
        // After a comment the next token stands for the separator, whatever it is.
        Json::Value commented = parsedJson("{\"a\":1 /* c */, \"b\":2}");
        CPPUNIT_ASSERT(commented.isMember("a") && commented.isMember("b"));
        // The string "b" is taken in the place of the comma, so the reader next wants a name and
        // finds the colon, which is character 19. This is why the message speaks of a member name
        // and not of a missing comma.
        CPPUNIT_ASSERT_EQUAL(std::string("* Line 1, Column 19\n  Missing '}' or object member name\n"),
                             parseErrors("{\"a\":1 /* c */ \"b\":2}"));

        Json::Value tree = parsedJson(" { \"list\" : [ true, false, null, \"s\" ], \"obj\" : {} } ");
        CPPUNIT_ASSERT(tree["list"][0] == Json::Value(true));
        CPPUNIT_ASSERT(tree["list"][1] == Json::Value(false));
        CPPUNIT_ASSERT(tree["list"][2].isNull() && tree["list"].isValidIndex(2));
        CPPUNIT_ASSERT_EQUAL(std::string("s"), tree["list"][3].asString());
        CPPUNIT_ASSERT(tree["obj"].type() == Json::typeObject && tree["obj"].empty());
        CPPUNIT_ASSERT(parsedJson("[]").type() == Json::typeArray);
    }

    // Members come in any order and a name may repeat: the tree is the one that a reader which
    // reuses the member of a repeated name builds, on failures too.
    void testMembersInAnyOrderReadAsIfEachNameReusedItsMember()
    {
        struct Case
        {
            const char* text;
            bool parses;
            const char* tree; // compact
        };
        // Members are listed in the expected trees by name, whatever order the text has. In the
        // case that ends in [3,null] the second array had taken 3 and, after the comma, made room
        // for an element that never came, so a null stays behind. With "a":} as a repeat, no new
        // value had begun, and the old 2 survives.
        const Case cases[] = {
            {"{\"c\":1,\"b\":2,\"a\":3}", true, "{\"a\":3,\"b\":2,\"c\":1}"},
            {"{\"b\":1,\"a\":2,\"b\":3,\"a\":4}", true, "{\"a\":4,\"b\":3}"},
            {"{\"b\":{\"x\":1},\"a\":2,\"b\":{\"y\":2}}", true, "{\"a\":2,\"b\":{\"y\":2}}"},
            {"{\"a\":1,\"a\":2,\"a\":3}", true, "{\"a\":3}"},
            // A repeated name whose value is missing leaves the value read before.
            {"{\"b\":1,\"a\":2,\"a\":}", false, "{\"a\":2,\"b\":1}"},
            {"{\"b\":1,\"a\":2,\"a\":-e}", false, "{\"a\":2,\"b\":1}"},
            // One whose container had begun holds what it had read.
            {"{\"b\":1,\"a\":[1,2],\"a\":[3,}", false, "{\"a\":[3,null],\"b\":1}"},
            // A new name whose value is missing is a member holding null.
            {"{\"b\":1,\"a\":}", false, "{\"a\":null,\"b\":1}"},
            {"[{\"z\":1,\"y\":{\"q\":1,\"p\":2},\"x\":3},{\"b\":1,\"a\":2}]", true,
             "[{\"x\":3,\"y\":{\"p\":2,\"q\":1},\"z\":1},{\"a\":2,\"b\":1}]"},
        };
        for (const Case& c : cases)
        {
            Json::Reader reader;
            Json::Value root;
            // The tree is compared whether or not the parse succeeds, since a failed parse must
            // also leave a well-formed root with its members in order.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.parses, reader.parse(c.text, root));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.tree), Json::FastWriter().write(root));
            // Equal text alone would not show that the members are stored the same way. Reading
            // the sorted form and comparing the two trees checks the stored entries themselves.
            Json::Value sorted;
            CPPUNIT_ASSERT(Json::Reader().parse(c.tree, sorted));
            CPPUNIT_ASSERT_MESSAGE(c.text, sorted == root);
        }

        // Each place keeps the comment of the last read of the name that set one.
        const std::string text = "{\n"
                                 "  \"b\" : 1, // b first\n"
                                 "  /* before a */\n"
                                 "  \"a\" : 2,\n"
                                 "  /* before b again */\n"
                                 "  \"b\" : 3\n"
                                 "}";
        Json::Value root;
        CPPUNIT_ASSERT(Json::Reader().parse(text, root, true));
        CPPUNIT_ASSERT_EQUAL(3, root["b"].asInt());
        // The second read of b brings a comment before it but none on its line. So the first place
        // is overwritten, while the comment behind the first b stays. A line comment includes its
        // line break, a block comment ends with its closing mark.
        CPPUNIT_ASSERT_EQUAL(std::string("/* before b again */"), root["b"].getComment(Json::placeBefore));
        CPPUNIT_ASSERT_EQUAL(std::string("// b first\n"), root["b"].getComment(Json::placeSameLine));
        CPPUNIT_ASSERT_EQUAL(std::string("/* before a */"), root["a"].getComment(Json::placeBefore));
        CPPUNIT_ASSERT(!root["a"].hasComment(Json::placeSameLine));
    }

    // A comment on the line of a value is read after the next element or member was made, which
    // moves the entries of a full block, and after the members were put in order.
    void testSameLineCommentsReachValuesOfGrowingContainers()
    {
        // The comment follows the comma, so by the time it is read the reader has moved past the
        // element it belongs to. If it were attached through an address taken before the array
        // grew, it would land on the wrong entry.
        std::string text = "[";
        for (int i = 0; i < 20; ++i)
            text += std::to_string(i) + ", // " + std::to_string(i) + "\n";
        // The object is element 20, behind the twenty numbers. Its names run backwards from z to
        // u, so putting them in order moves the members, and each comment must move with its own.
        text += "{\"z\":0, // z\n\"y\":1, // y\n\"x\":2, // x\n\"w\":3, // w\n\"v\":4, // v\n\"u\":5 // u\n}]";
        Json::Value root;
        CPPUNIT_ASSERT(Json::Reader().parse(text, root, true));
        for (int i = 0; i < 20; ++i)
            CPPUNIT_ASSERT_EQUAL("// " + std::to_string(i) + "\n", root[i].getComment(Json::placeSameLine));
        const Json::Value& object = root[20];
        for (const char* name : {"u", "v", "w", "x", "y", "z"})
            CPPUNIT_ASSERT_EQUAL("// " + std::string(name) + "\n", object[name].getComment(Json::placeSameLine));
        // The first member of a walk is u, the last one written, which confirms that the members
        // really were reordered.
        CPPUNIT_ASSERT_EQUAL(std::string("u"), std::string(object.begin().memberName()));
    }

    // Names in descending order each sort before every member read so far: kept in order one by
    // one, they would move the whole block each time.
    void testManyMembersInDescendingOrderAreReadInLinearithmicTime()
    {
        // No time is measured. Inserting each name at the front would move about 200000 * 200000 /
        // 2 = 2 * 10^10 entries in all, so a quadratic reader shows up as a run that drags on.
        const int count = 200000;
        std::string text = "{";
        for (int i = count - 1; i >= 0; --i)
        {
            char name[16];
            // Seven digits with leading zeros make the order of the names the order of the
            // numbers. Without the padding "10" would sort before "9", and the text would no
            // longer be in descending order.
            std::snprintf(name, sizeof(name), "%07d", i);
            text += std::string(i == count - 1 ? "" : ",") + "\"" + name + "\":" + std::to_string(i % 100);
        }
        text += "}";
        Json::Value root;
        CPPUNIT_ASSERT(Json::Reader().parse(text, root));
        CPPUNIT_ASSERT_EQUAL(static_cast<unsigned long>(count), root.size());
        CPPUNIT_ASSERT_EQUAL(std::string("0000000"), std::string(root.begin().memberName()));
        // The value is the number modulo 100, and 199999 % 100 is 99. The first name in the text
        // thus kept its own value after it was moved to the end.
        CPPUNIT_ASSERT_EQUAL(99, root["0199999"].asInt());
    }

    void testTextAfterTheRootIsIgnoredUnlessRefused()
    {
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("{} }"));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("[1] garbage ["));
        // The length is passed because the text contains a NUL byte; built from the literal alone,
        // the string would end before it and the last bracket would not be tested.
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors(std::string("[1]\0[", 5)));
        // A NUL byte ends the text.
        CPPUNIT_ASSERT(parseErrors(std::string("[1,\0 2]", 7)) != "ok");

        // Unless the features refuse it; blanks and comments may still follow.
        Json::Features whole;
        // The same texts that were accepted above are refused under this feature, at the first
        // character that is neither blank nor comment.
        whole.failIfExtra_ = true;
        const std::string extra = "  Syntax error: text after the value.\n";
        CPPUNIT_ASSERT_EQUAL("* Line 1, Column 4\n" + extra, parseErrors("{} }", whole));
        CPPUNIT_ASSERT_EQUAL("* Line 2, Column 1\n" + extra, parseErrors("[1]\ngarbage", whole));
        // A NUL byte that lies inside the given range is itself extra text, so column 4 is the NUL
        // and not the bracket behind it.
        CPPUNIT_ASSERT_EQUAL("* Line 1, Column 4\n" + extra, parseErrors(std::string("[1]\0[", 5), whole));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("[1] // done\n\t/* really */ \n", whole));

        Json::Reader reader(whole);
        Json::Value root;
        long long line = 0, column = 0;
        std::string message;
        CPPUNIT_ASSERT(reader.parse("{}", root));
        // After a success there is no first error and the call returns false. After a failure it
        // fills in line, column and the bare message, without the indent and line break that the
        // formatted form adds.
        CPPUNIT_ASSERT(!reader.getFirstError(line, column, message));
        CPPUNIT_ASSERT(!reader.parse("{\n  \"a\": 1\n}\n{}", root));
        CPPUNIT_ASSERT(reader.getFirstError(line, column, message));
        CPPUNIT_ASSERT_EQUAL(4LL, line);
        CPPUNIT_ASSERT_EQUAL(1LL, column);
        CPPUNIT_ASSERT_EQUAL(std::string("Syntax error: text after the value."), message);
    }

    void testStrictRoot()
    {
        const std::string notContainer =
            "* Line 1, Column 1\n  A valid JSON document must be either an array or an object value.\n";
        CPPUNIT_ASSERT_EQUAL(notContainer, parseErrors("5", Json::Features::strictMode()));
        CPPUNIT_ASSERT_EQUAL(notContainer, parseErrors("\n\"text\"", Json::Features::strictMode()));
        // A null root passes the strict check although it is neither an array nor an object.
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("null", Json::Features::strictMode()));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("[5]", Json::Features::strictMode()));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("5", Json::Features::all()));
    }

    void testCommentsRefusedOrPassedOver()
    {
        const Json::Features noComments = Json::Features::strictMode();
        // With comments disallowed, one that stands where a value is due is an error, while the
        // next two texts show that one behind a value or before a member name is skipped.
        CPPUNIT_ASSERT_EQUAL(std::string("* Line 1, Column 2\n  Syntax error: value, object or array expected.\n"),
                             parseErrors("[/* c */ 1]", noComments));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("[1 /* c */, 2 // d\n]", noComments));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("{ /* c */ \"a\" : 1 }", noComments));
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors("// head\n[ /* c */ 1 ] // tail"));
        CPPUNIT_ASSERT(parseErrors("[1 / 2]") != "ok");
    }

    void testCommentsAreAttachedToValues()
    {
        // One text with a comment for each place: before the root, before a member, behind a
        // member on its line, behind an element inside a container, and after the root.
        const std::string text = "// top\n"
                                 "{\n"
                                 "   /* before a */\n"
                                 "   \"a\" : 1, // same line as a\n"
                                 "   \"b\" : [ 2 /* same */ ]\n"
                                 "}\n"
                                 "// after\n";
        Json::Reader reader;
        Json::Value root;
        CPPUNIT_ASSERT(reader.parse(text, root, true));
        CPPUNIT_ASSERT_EQUAL(std::string("// top\n"), root.getComment(Json::placeBefore));
        CPPUNIT_ASSERT_EQUAL(std::string("/* before a */"), root["a"].getComment(Json::placeBefore));
        // This comment comes after the comma, when the reader is already past a. It goes to a
        // because it is on the same line, not to b, which follows it.
        CPPUNIT_ASSERT_EQUAL(std::string("// same line as a\n"), root["a"].getComment(Json::placeSameLine));
        CPPUNIT_ASSERT_EQUAL(std::string("/* same */"), root["b"][0].getComment(Json::placeSameLine));
        CPPUNIT_ASSERT_EQUAL(std::string("// after\n"), root.getComment(Json::placeAfter));

        Json::Value plain;
        // The same reader parses again without collecting. Comments held from the earlier parse
        // must not show up in the new tree.
        CPPUNIT_ASSERT(reader.parse(text, plain, false));
        CPPUNIT_ASSERT(!plain.hasComment(Json::placeBefore) && !plain["a"].hasComment(Json::placeSameLine));

        // Kept, a comment cut at its NUL byte would leave the styled text unterminated.
        Json::Value withNul;
        // The text is 22 bytes long with both NUL bytes counted, so the length has to be given.
        // Both comments are dropped whole, and the value between them is still read.
        CPPUNIT_ASSERT(reader.parse(std::string("/* a\0 b */ [1] // c\0d\n", 22), withNul, true));
        CPPUNIT_ASSERT(!withNul.hasComment(Json::placeBefore) && !withNul.hasComment(Json::placeSameLine));
        CPPUNIT_ASSERT_EQUAL(1, withNul[0].asInt());
    }

    void testRootKeepsWhatWasReadBeforeAnError()
    {
        Json::Reader reader;
        Json::Value root;
        // The call returns false, yet the elements before the bad one stay in the root. A caller
        // must therefore go by the result and not by whether the root is filled.
        CPPUNIT_ASSERT(!reader.parse("[1, 2, x]", root));
        CPPUNIT_ASSERT_EQUAL(1, root[0].asInt());
        CPPUNIT_ASSERT_EQUAL(2, root[1].asInt());

        const char text[] = "{\"k\":\"v\"}";
        Json::Value inPlace;
        // This form takes the first byte and the one past the last. The array's size includes the
        // closing NUL, which is not part of the JSON text, hence the 1 taken off.
        CPPUNIT_ASSERT(reader.parse(text, text + sizeof(text) - 1, inPlace));
        CPPUNIT_ASSERT_EQUAL(std::string("v"), inPlace["k"].asString());
    }

    void testStreamInputEndsAtByte0xFF()
    {
        // The byte separates two documents in one stream. The first parse must consume it but
        // nothing behind it, otherwise the second read would find either the separator or an empty
        // stream.
        std::istringstream in("[1]\xFF[2]");
        Json::Reader reader;
        Json::Value first;
        CPPUNIT_ASSERT(reader.parse(in, first));
        CPPUNIT_ASSERT_EQUAL(1, first[0].asInt());
        Json::Value second;
        in >> second;
        CPPUNIT_ASSERT_EQUAL(2, second[0].asInt());

        std::istringstream bad("{\"a\" 1}");
        Json::Value failed;
        try
        {
            // Extraction from a stream has no result to return, so it reports a refusal by
            // throwing the formatted errors.
            bad >> failed;
            // The failure raised here is not a std::runtime_error, so the handler below does not
            // swallow it and the test still fails.
            CPPUNIT_FAIL("a broken document was accepted");
        }
        catch (const std::runtime_error& error)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("* Line 1, Column 6\n  Missing ':' after object member name\n"),
                                 std::string(error.what()));
        }
    }

    void testDeepNestingIsRefused()
    {
        // The limit itself is allowed: 512 nested arrays parse, and the 513th opening bracket, in
        // column 513, is refused.
        CPPUNIT_ASSERT_EQUAL(std::string("ok"), parseErrors(nested(Json::Reader::maxDepth)));
        const std::string tooDeep = "* Line 1, Column 513\n  Syntax error: arrays and objects nest deeper than "
                                    "512 levels.\n";
        CPPUNIT_ASSERT_EQUAL(tooDeep, parseErrors(nested(Json::Reader::maxDepth + 1)));
        // The limit counts objects as well as arrays. These objects are left open, and the depth
        // is still what gets reported, because it is reached before the text ends.
        std::string objects;
        for (int i = 0; i < 600; ++i)
            objects += "{\"a\":";
        CPPUNIT_ASSERT(parseErrors(objects).find("nest deeper than 512") != std::string::npos);
        // Far deeper than any stack would take by recursion.
        CPPUNIT_ASSERT(parseErrors(std::string(1000000, '[')).find("nest deeper") != std::string::npos);
        CPPUNIT_ASSERT(parseErrors(nested(100000)).find("nest deeper") != std::string::npos);
    }

    // The reader makes each container once it has read it, at its size, from scratch room that it
    // keeps per depth: containers of every size, siblings of shrinking and growing sizes, then
    // changes that grow, fill and shrink them past the room they were made with.
    void testReadContainersOfEverySizeBehaveAsBuiltOnes()
    {
        // The containers are siblings at one depth, so they use the same scratch room one after
        // another. Going from 300 to 2 and on to 600 shows whether entries of a larger container
        // leak into a smaller one, and whether the room still grows afterwards.
        const unsigned sizes[] = {0, 1, 2, 3, 18, 19, 300, 2, 600, 257, 1, 0, 256};
        Json::Value builtArrays(Json::typeArray);
        Json::Value builtObjects(Json::typeArray);
        for (unsigned size : sizes)
        {
            // The returned reference points into the outer array and holds only until the next
            // append to it. It is used within this round of the loop and then taken anew.
            Json::Value& array = builtArrays.append(Json::Value(Json::typeArray));
            Json::Value& object = builtObjects.append(Json::Value(Json::typeObject));
            for (unsigned i = 0; i < size; ++i)
            {
                // Strings: a number would read back as the smallest type that holds it.
                array.append("e" + std::to_string(i));
                // The names go up in twos from m1000, which leaves a gap for m1001 later on. The
                // highest is m2198, still four digits, so the order of the names matches the order
                // of the numbers.
                object["m" + std::to_string(1000 + 2 * i)] = "v" + std::to_string(i); // names in order
            }
        }
        const std::string arraysText = Json::FastWriter().write(builtArrays);
        const std::string objectsText = Json::FastWriter().write(builtObjects);
        Json::Reader reader; // one reader for every parse: its room carries over
        // The second pass runs with the room the reader grew in the first one and after the first
        // pass's trees were freed, and must give the same result.
        for (int pass = 0; pass < 2; ++pass)
        {
            Json::Value arrays;
            Json::Value objects;
            CPPUNIT_ASSERT(reader.parse(arraysText, arrays));
            CPPUNIT_ASSERT(reader.parse(objectsText, objects));
            CPPUNIT_ASSERT(arrays == builtArrays && objects == builtObjects);
            CPPUNIT_ASSERT_EQUAL(arraysText, Json::FastWriter().write(arrays));
            CPPUNIT_ASSERT_EQUAL(objectsText, Json::FastWriter().write(objects));

            for (unsigned n = 0; n < arrays.size(); ++n)
            {
                const std::string message = "size " + std::to_string(sizes[n]);
                // The array is copied so that the changes below leave the read tree alone.
                // Growing, leaving a gap and shrinking are done to both sides alike, and comparing
                // after each step shows whether a block made at exact size still grows properly.
                Json::Value array = arrays[n]; // a copy, made at its size too
                Json::Value expected = builtArrays[n];
                CPPUNIT_ASSERT_MESSAGE(message, array == arrays[n]);
                array.append("last");
                expected.append("last");
                // The index is one past the next free one. From size 2, the append makes 3, then
                // index 4 is set, index 3 is left as the gap and the size becomes 5.
                array[array.size() + 1] = 7; // a gap
                expected[expected.size() + 1] = 7;
                CPPUNIT_ASSERT_MESSAGE(message, array == expected);
                array.resize(sizes[n] / 2);
                expected.resize(sizes[n] / 2);
                CPPUNIT_ASSERT_MESSAGE(message, array == expected && array.size() == sizes[n] / 2);

                // Objects are changed in the tree the reader made, not in a copy, so the
                // insertions below go into the reader's own blocks.
                Json::Value& object = objects[n]; // changed in place
                Json::Value& expectedObject = builtObjects[n];
                // With names such as m1000 and m1002 present, m9 comes after them because 9 is
                // compared with the first digit. Each insertion therefore needs a different number
                // of members moved: all of them, all but one, or none.
                for (const char* name : {"m", "m1001", "m9", "z"}) // first, between two, last, after
                {
                    object[name] = name;
                    expectedObject[name] = name;
                }
                CPPUNIT_ASSERT_MESSAGE(message, object == expectedObject);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(message, Json::FastWriter().write(expectedObject),
                                             Json::FastWriter().write(object));
                object.removeMember("m1001");
                // In the object that began with size 0 this name does not exist, so the call also
                // checks that removing an absent name changes nothing.
                object.removeMember("m1000");
                expectedObject.removeMember("m1001");
                expectedObject.removeMember("m1000");
                CPPUNIT_ASSERT_MESSAGE(message, object == expectedObject);
                // Looking a name up through a const reference cannot add it. Through a plain one,
                // a wrong name met during the walk could create the very member it is compared
                // with.
                const Json::Value& expectedMembers = expectedObject;
                unsigned walked = 0;
                for (Json::ValueIterator it = object.begin(); it != object.end(); ++it, ++walked)
                    CPPUNIT_ASSERT_MESSAGE(message, *it == expectedMembers[it.memberName()]);
                // The count catches a walk that ends early, which the comparison inside the loop
                // would not notice.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(message, expectedObject.size(), static_cast<unsigned long>(walked));
            }
            // The next pass reads the same texts again into a tree that the changes above left alone.
            builtObjects = parsedJson(objectsText);
        }
    }

    // A freed tree's blocks go back to the cache in the reverse of the order the reader made them
    // in, so that the same text read again gets every container's block back where it was: a walk
    // over a tree read from recycled blocks then meets them in the order of a fresh one. The
    // containers here share size classes (one, two and three entries) at several depths, and the
    // names are too short to share a class with any container.
    void testTreeReadAgainFromItsFreedBlocksGetsThemBackInPlace()
    {
        if (!Json::BlockCache::cachesBlocks)
            return; // every block goes straight back to the heap
        const std::string text = R"({"a":[[1,2],[3,[4,5,6]],{"k":[7]}],"b":{"c":{"d":[8,9]},"e":[10]},)"
                                 R"("f":[[11],[12,13],{"g":{"h":[14,15,16]},"i":[17]}],"j":[]})";
        // Where each container's first entry lies, in the order of a walk.
        std::vector<const void*> (*layout)(const Json::Value&) = [](const Json::Value& root) {
            // The places are addresses of first entries, gathered with an explicit stack. Children
            // are pushed in order and popped from the end, so the last one is visited first; the
            // order depends only on the tree's shape, and two trees of the same text can be
            // compared place by place.
            std::vector<const void*> places;
            std::vector<const Json::Value*> pending{&root};
            // The bound ends the walk if a damaged tree should lead back into itself. The text has
            // far fewer containers, so it does not cut a proper walk short.
            while (!pending.empty() && places.size() < 100)
            {
                const Json::Value* value = pending.back();
                pending.pop_back();
                if (!value->isArray() && !value->isObject())
                    continue;
                // An empty container has no first entry to take the address of, so it adds nothing
                // to the list.
                if (value->size() > 0)
                    places.push_back(&*value->begin());
                for (Json::ValueConstIterator it = value->begin(); it != value->end(); ++it)
                    pending.push_back(&*it);
            }
            return places;
        };
        Json::Reader reader; // one reader: its room is made by the first parse and kept
        std::vector<std::vector<const void*>> layouts;
        // The first pass may draw on fresh memory, so its layout is recorded but not compared. The
        // second and third both read from blocks that the pass before them gave back.
        for (int pass = 0; pass < 3; ++pass)
        {
            // The tree is declared inside the loop so that it is freed before the next parse
            // starts. Outside it, the old blocks would still be in use and could not be handed out
            // again. The recorded addresses are only compared afterwards, not followed.
            Json::Value tree;
            CPPUNIT_ASSERT(reader.parse(text, tree));
            layouts.push_back(layout(tree));
        }
        // The text has 18 containers that hold something; "j" is empty and does not count.
        // Checking the number first makes sure that the comparison below is not between two empty
        // or cut-off lists.
        CPPUNIT_ASSERT_EQUAL(std::size_t(18), layouts[1].size());
        CPPUNIT_ASSERT(layouts[1] == layouts[2]);
    }
};

SELFTEST_SUITE(JsonReaderTest);
