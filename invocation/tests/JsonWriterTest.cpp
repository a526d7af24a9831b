/*
 * Checks the text produced by the compact, styled and stream writers, and that the reader turns it
 * back into the same values. Tests with fixed texts pin the layout, the quoting and the number
 * format. The others generate random documents or numbers and either parse the text again or
 * compare it with the text a reference rule gives. The random generators have fixed seeds, so a
 * failing input comes up again on the next run. Equality of values includes their type, so the
 * generated documents must use the types the reader would choose.
 */
#include "JsonTestSupport.h"
#include "selftest/SuiteRegistry.h"
#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/StyledStreamWriter.h"
#include "Json/StyledWriter.h"
#include "Json/Value.h"
#include "Json/ValueToString.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

namespace {

// A new writer for each call, so nothing can carry over from one text to the next. The compact
// text has no line break at its end, while the styled one does.
std::string compact(const Json::Value& value)
{
    return Json::FastWriter().write(value);
}

std::string styled(const Json::Value& value)
{
    return Json::StyledWriter().write(value);
}

// Goes through operator<<, whose layout differs from the styled text: it starts with a line break
// and indents with tabs.
std::string streamed(const Json::Value& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// The elements are of the byte type, which is written as a number and not as a character. With a
// count of 0 the result is an empty array and not null, because the type is set before the loop.
Json::Value bytes(int count, unsigned char value)
{
    Json::Value array(Json::typeArray);
    for (int i = 0; i < count; ++i)
        array.append(value);
    return array;
}

using jsontest::printfRule;

// Comparing bit patterns tells 0.0 from -0.0, which are equal as doubles. memcpy reads the bits
// without the undefined behaviour of a pointer cast.
uint64_t bitsOf(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Random documents whose numbers carry the types the reader gives them back:
// integers typed by magnitude, doubles that are not written as integers.
class DocumentMaker
{
public:
    explicit DocumentMaker(uint32_t seed) : random_(seed) {}

    // Builds one value, calling itself for the contents of containers with one level less.
    Json::Value make(int depth)
    {
        // Kinds 7 and 8 are the containers. At depth 0 the remainder stops at 6, so only scalars
        // are left and the recursion ends.
        int kind = static_cast<int>(random_() % (depth > 0 ? 9 : 7));
        switch (kind)
        {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(random_() % 2 == 0);
        case 2:
            return integer();
        case 3:
        {
            // The power runs from -292 to 7, so the magnitude stays at or below 1e6 * 1e7 = 1e13.
            // Near 1e15 a whole double is written without a point and comes back as a long, which
            // would make the type-sensitive comparison fail.
            double mantissa = std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
            return Json::Value(mantissa * std::pow(10.0, static_cast<int>(random_() % 300) - 292));
        }
        case 4:
        case 5:
            return Json::Value(text());
        case 6:
            return integer();
        case 7:
        {
            Json::Value array(Json::typeArray);
            // Between 0 and 7 elements, so empty containers, which the writers lay out
            // differently, turn up as well.
            for (unsigned n = random_() % 8; n > 0; --n)
                array.append(make(depth - 1));
            return array;
        }
        default:
        {
            Json::Value object(Json::typeObject);
            // Random names can repeat, above all the empty one. The later value then replaces the
            // earlier, and the object has fewer members than were drawn.
            for (unsigned n = random_() % 8; n > 0; --n)
                object[text()] = make(depth - 1);
            return object;
        }
        }
    }

private:
    Json::Value integer()
    {
        // Shifting by 0 to 63 bits spreads the magnitudes. Without it nearly all numbers would be
        // huge; a shift by 56, for example, leaves -128 to 127.
        int64_t value = static_cast<int64_t>(random_()) >> (random_() % 64);
        // The smallest type that fits is chosen, and a byte holds no negative numbers: 255 becomes
        // a byte, 256 and -1 become shorts.
        if (value >= 0 && value <= 255)
            return Json::Value(static_cast<unsigned char>(value));
        if (value >= -32768 && value <= 32767)
            return Json::Value(static_cast<short>(value));
        if (value >= Json::Value::minInt && value <= Json::Value::maxInt)
            return Json::Value(static_cast<int>(value));
        // The limit is a tenth of the largest long, rounded down.
        if (value > -922337203685477580 && value < 922337203685477580)
            return Json::Value(static_cast<long>(value));
        // Dividing by 16 brings the rest inside that limit, as 2^63 / 16 = 576460752303423488. The
        // smallest results are still far beyond int, so long remains the right type.
        return Json::Value(static_cast<long>(value / 16));
    }

    // Gives 0 to 11 arbitrary bytes, so names and texts hold quotes, control characters and
    // sequences that are not valid UTF-8. NUL is left out because a Value cuts its text there and
    // would differ from what was drawn.
    std::string text()
    {
        std::string text;
        for (unsigned n = random_() % 12; n > 0; --n)
            text += static_cast<char>(1 + random_() % 255); // every byte but NUL
        return text;
    }

    // The state advances with each draw, so a document depends on all those made before it. To get
    // a failing one again, start from the seed and repeat the rounds up to it.
    std::mt19937_64 random_;
};

} // namespace

class JsonWriterTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonWriterTest);
    CPPUNIT_TEST(testScalarTexts);
    CPPUNIT_TEST(testQuotedStrings);
    CPPUNIT_TEST(testCompactContainers);
    CPPUNIT_TEST(testStyledTexts);
    CPPUNIT_TEST(testStyledArrayLineRule);
    CPPUNIT_TEST(testStyledComments);
    CPPUNIT_TEST(testStreamWriterStartsLinesAtEveryIndent);
    CPPUNIT_TEST(testRandomDocumentsSurviveWriteAndRead);
    CPPUNIT_TEST(testEveryDoubleSurvivesBitForBit);
    CPPUNIT_TEST(testNumbersFollowThePrintfRule);
    CPPUNIT_TEST(testFloatsComeBackOnceNarrowed);
    CPPUNIT_TEST_SUITE_END();

public:
    // Pins the text of each scalar type, first through the writers and then through the functions
    // that append to a string or return one.
    void testScalarTexts()
    {
        struct Case
        {
            Json::Value value;
            const char* expected;
        };
        const double infinity = std::numeric_limits<double>::infinity();
        // A double gets 16 significant digits, and its trailing zeros are cut down to one. The
        // zero kept after other decimals shows in 1.5, written "1.50", while 1.0 stays "1.0".
        // Forms with an exponent are not trimmed. 1e15 uses up all 16 digits before the point and
        // so loses the point, and 1e16 switches to the exponent.
        const Case cases[] = {
            {Json::Value(), "null"},
            {Json::Value(true), "true"},
            {Json::Value(false), "false"},
            {Json::Value(static_cast<unsigned char>(255)), "255"},
            {Json::Value(short(-32768)), "-32768"},
            {Json::Value(Json::Value::minInt), "-2147483648"},
            {Json::Value(Json::Value::minLong), "-9223372036854775808"},
            {Json::Value(Json::Value::maxLong), "9223372036854775807"},
            {Json::Value(1.0), "1.0"},
            {Json::Value(100.0), "100.0"},
            {Json::Value(0.0), "0.0"},
            {Json::Value(-0.0), "-0.0"},
            {Json::Value(1.5), "1.50"},
            {Json::Value(0.1), "0.10"},
            {Json::Value(0.5), "0.50"},
            {Json::Value(2.33), "2.330"},
            {Json::Value(123.456), "123.4560"},
            {Json::Value(-123.456), "-123.4560"},
            {Json::Value(0.0001), "0.00010"},
            {Json::Value(1e20), "1.000000000000000e+20"},
            {Json::Value(1e15), "1000000000000000"},
            {Json::Value(1e16), "1.000000000000000e+16"},
            {Json::Value(1e-5), "1.000000000000000e-05"},
            {Json::Value(1.5e300), "1.500000000000000e+300"},
            // Where 16 digits do not give the double back, 17 do.
            {Json::Value(0.1 + 0.2), "0.30000000000000004"},
            {Json::Value(12345678901234568.0), "12345678901234568"},
            {Json::Value(5e-324), "4.940656458412465e-324"},
            {Json::Value(0.1f), "0.1000000014901161"},
            {Json::Value(2.5f), "2.50"},
            {Json::Value(infinity), "inf"},
            {Json::Value(-infinity), "-inf"},
            {Json::Value(std::nan("")), "nan"},
            {Json::Value(-std::nan("")), "-nan"},
            {Json::Value(Json::typeString), "\"\""},
        };
        // For a scalar the two writers differ only in the line break at the end.
        for (const Case& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expected, std::string(c.expected), compact(c.value));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expected, std::string(c.expected) + "\n", styled(c.value));
        }
        // The appending forms give the same texts after what the text held.
        for (const Case& c : cases)
        {
            // The leading "x" shows whether a function appends to the text or replaces it.
            std::string text = "x";
            // Each accessor returns the stored type, so the call picks the overload for exactly
            // that type.
            switch (c.value.type())
            {
            case Json::typeByte:
                Json::appendValueText(text, c.value.asByte());
                break;
            case Json::typeShort:
                Json::appendValueText(text, c.value.asShort());
                break;
            case Json::typeInt:
                Json::appendValueText(text, c.value.asInt());
                break;
            case Json::typeLong:
                Json::appendValueText(text, c.value.asLong());
                break;
            // Float and double must not share a case. 0.1f keeps 16 digits as
            // "0.1000000014901161", but the same number passed as a double would need a 17th digit
            // to be read back exactly.
            case Json::typeFloat:
                Json::appendValueText(text, c.value.asFloat());
                break;
            case Json::typeDouble:
                Json::appendValueText(text, c.value.asDouble());
                break;
            case Json::typeBoolean:
                Json::appendValueText(text, c.value.asBool());
                break;
            default:
                // Null and string both arrive here. For null, and for a string without text, the
                // pointer is null and a pair of quotes is appended.
                Json::appendQuotedString(text, c.value.asCString());
                // The quotes are right for the string but not for null, whose expected text is the
                // word null. That row has only shown that the call copes with a null pointer, and
                // the loop goes on with the next one.
                if (!c.value.isString())
                    continue;
                break;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expected, "x" + std::string(c.expected), text);
        }
        // An unsigned char must be written as its number, not as the character with that code.
        CPPUNIT_ASSERT_EQUAL(std::string("255"), Json::valueToString(static_cast<unsigned char>(255)));
        CPPUNIT_ASSERT_EQUAL(std::string("-7"), Json::valueToString(short(-7)));
        CPPUNIT_ASSERT_EQUAL(std::string("0.10"), Json::valueToString(0.1));
        CPPUNIT_ASSERT_EQUAL(std::string("2.50"), Json::valueToString(2.5f));
        CPPUNIT_ASSERT_EQUAL(std::string("true"), Json::valueToString(true));
        CPPUNIT_ASSERT_EQUAL(std::string("9223372036854775807"), Json::valueToString(Json::Value::maxLong));

        // 1e15 is written as an integer and so comes back as a long.
        Json::Value back;
        CPPUNIT_ASSERT(Json::Reader().parse(compact(Json::Value(1e15)), back));
        // The value survives but its type has changed from double to long, so comparing the two
        // Values directly would fail.
        CPPUNIT_ASSERT(back.isLong() && back.asDouble() == 1e15);
    }

    void testQuotedStrings()
    {
        CPPUNIT_ASSERT_EQUAL(std::string("\"\\n\\t\\u0001/\""), compact(Json::Value("\n\t\x01/")));
        CPPUNIT_ASSERT_EQUAL(std::string("\"\\\"\\\\\\b\\f\\r\\u001B\\u001F\""),
                             Json::valueToQuotedString("\"\\\b\f\r\x1B\x1F"));
        CPPUNIT_ASSERT_EQUAL(std::string("\"\x7F\xC3\xA9 plain\""), Json::valueToQuotedString("\x7F\xC3\xA9 plain"));
        CPPUNIT_ASSERT_EQUAL(std::string("\"\""), Json::valueToQuotedString(""));
        CPPUNIT_ASSERT_EQUAL(std::string("\"\""), Json::valueToQuotedString(nullptr));
    }

    void testCompactContainers()
    {
        CPPUNIT_ASSERT_EQUAL(std::string("{}"), compact(Json::Value(Json::typeObject)));
        CPPUNIT_ASSERT_EQUAL(std::string("[]"), compact(Json::Value(Json::typeArray)));

        Json::Value example;
        example["b"].append(static_cast<unsigned char>(1));
        example["b"].append(static_cast<unsigned char>(2));
        example["a"] = 1;
        // "a" comes first although "b" was added first, because the writer follows the key order
        // of the object.
        CPPUNIT_ASSERT_EQUAL(std::string("{\"a\":1,\"b\":[1,2]}"), compact(example));
        Json::FastWriter yaml;
        // The YAML form adds a blank after each colon, but none after the commas.
        yaml.enableYAMLCompatibility();
        CPPUNIT_ASSERT_EQUAL(std::string("{\"a\": 1,\"b\": [1,2]}"), yaml.write(example));

        Json::Value sparse;
        sparse[2] = static_cast<unsigned char>(7);
        // Gaps of a sparse array are written as null, so that the 7 keeps its position 2 when the
        // text is read again.
        CPPUNIT_ASSERT_EQUAL(std::string("[null,null,7]"), compact(sparse));
        sparse[4] = "x";
        CPPUNIT_ASSERT_EQUAL(std::string("[null,null,7,null,\"x\"]"), compact(sparse));

        // One writer object writes any number of documents.
        Json::FastWriter writer;
        CPPUNIT_ASSERT_EQUAL(std::string("[null,null,7,null,\"x\"]"), writer.write(sparse));
        CPPUNIT_ASSERT_EQUAL(std::string("{}"), writer.write(Json::Value(Json::typeObject)));
        // The appending form keeps what the text held, also across a YAML writer's documents.
        std::string text = "prefix ";
        writer.write(example, text);
        // Nothing is put between two documents appended to one string; a caller who needs a
        // separator must add it. The sparse array has no members, so the YAML setting leaves no
        // trace in it.
        yaml.write(sparse, text);
        CPPUNIT_ASSERT_EQUAL(std::string("prefix {\"a\":1,\"b\":[1,2]}[null,null,7,null,\"x\"]"), text);
    }

    void testStyledTexts()
    {
        Json::Value example;
        example["b"].append(static_cast<unsigned char>(1));
        example["b"].append(static_cast<unsigned char>(2));
        example["a"] = 1;
        // Each level is indented by three blanks and the colon has a blank on both sides.
        CPPUNIT_ASSERT_EQUAL(std::string("{\n   \"a\" : 1,\n   \"b\" : [ 1, 2 ]\n}\n"), styled(example));
        // The stream form has the same lines, but starts on a new line and indents with a tab
        // unless told otherwise.
        CPPUNIT_ASSERT_EQUAL(std::string("\n{\n\t\"a\" : 1,\n\t\"b\" : [ 1, 2 ]\n}\n"), streamed(example));
        CPPUNIT_ASSERT_EQUAL(styled(example), example.toStyledString());
        // The argument is the text used for one level of indentation.
        Json::StyledStreamWriter twoBlanks("  ");
        std::ostringstream out;
        twoBlanks.write(out, example);
        CPPUNIT_ASSERT_EQUAL(std::string("\n{\n  \"a\" : 1,\n  \"b\" : [ 1, 2 ]\n}\n"), out.str());

        Json::Value nestedTree;
        nestedTree["a"]["b"] = 1;
        // append returns the new null element, and indexing it by name turns it into an object,
        // which gives {"c":[{"d":1}]}.
        nestedTree["c"].append(Json::Value())["d"] = 1;
        nestedTree["e"] = Json::Value(Json::typeObject);
        // The array is short, but the object in it has a member, so it is spread over several
        // lines. The empty object stays on the line of its name.
        CPPUNIT_ASSERT_EQUAL(std::string("{\n"
                                         "   \"a\" : {\n"
                                         "      \"b\" : 1\n"
                                         "   },\n"
                                         "   \"c\" : [\n"
                                         "      {\n"
                                         "         \"d\" : 1\n"
                                         "      }\n"
                                         "   ],\n"
                                         "   \"e\" : {}\n"
                                         "}\n"),
                             styled(nestedTree));
        CPPUNIT_ASSERT_EQUAL(std::string("5\n"), styled(Json::Value(5)));
        CPPUNIT_ASSERT_EQUAL(std::string("5"), compact(Json::Value(5)));
        CPPUNIT_ASSERT_EQUAL(std::string("[]\n"), styled(Json::Value(Json::typeArray)));
    }

    void testStyledArrayLineRule()
    {
        // The one-line form measures 2n + 2 plus the element texts and must stay below 74.
        std::string oneLine = "[ 0";
        for (int i = 1; i < 23; ++i)
            oneLine += ", 0";
        oneLine += " ]\n";
        // 23 elements of one character each measure 2 * 23 + 2 + 23 = 71, which is below 74.
        CPPUNIT_ASSERT_EQUAL(oneLine, styled(bytes(23, 0)));

        std::string manyLines = "[\n";
        for (int i = 0; i < 24; ++i)
            manyLines += i < 23 ? "   0,\n" : "   0\n";
        manyLines += "]\n";
        // One element more gives 2 * 24 + 2 + 24 = 74. The limit itself is already too long, so
        // the array takes several lines.
        CPPUNIT_ASSERT_EQUAL(manyLines, styled(bytes(24, 0)));
        // From 25 elements on always several lines, however short.
        const std::string twentyFive = styled(bytes(25, 0));
        CPPUNIT_ASSERT_EQUAL(std::string::npos, twentyFive.find("[ "));
        // One line for each of the 25 elements and one for each bracket.
        CPPUNIT_ASSERT_EQUAL(27l, static_cast<long>(std::count(twentyFive.begin(), twentyFive.end(), '\n')));

        Json::Value holdsArray;
        holdsArray.append(bytes(1, 1));
        // An element that is a container with contents puts the outer array on several lines,
        // however short it is. The inner array is judged by itself and stays on one.
        CPPUNIT_ASSERT_EQUAL(std::string("[\n   [ 1 ]\n]\n"), styled(holdsArray));
        Json::Value holdsEmpty;
        holdsEmpty.append(Json::Value(Json::typeArray));
        holdsEmpty.append(Json::Value(Json::typeObject));
        // Empty containers do not have that effect and are placed like scalars.
        CPPUNIT_ASSERT_EQUAL(std::string("[ [], {} ]\n"), styled(holdsEmpty));

        Json::Value sparse;
        sparse[2] = static_cast<unsigned char>(7);
        // The gaps take part in the one-line form as the word null.
        CPPUNIT_ASSERT_EQUAL(std::string("[ null, null, 7 ]\n"), styled(sparse));
    }

    void testStyledComments()
    {
        Json::Value root;
        root.setComment("// top", Json::placeBefore);
        // root was null when it received its comment. Becoming an object here must not lose it.
        root["a"] = 1;
        root["a"].setComment("/* before a */", Json::placeBefore);
        root["a"].setComment("// same a", Json::placeSameLine);
        root["b"] = 2;
        // Both kinds of line end, "\r\n" and a lone "\r", are written as "\n". The one at the end
        // of this comment leaves the empty line before "list".
        root["b"].setComment("// after b\r\n// and more\r", Json::placeAfter);
        root["list"].append(3);
        // A comment on an element does not push the array onto several lines, and the one-line
        // form has no room for it, so it is dropped.
        root["list"][0].setComment("// lost on one line", Json::placeSameLine);
        root.setComment("// end", Json::placeAfter);
        // A comment before a value follows the opening brace on its line.
        CPPUNIT_ASSERT_EQUAL(std::string("// top\n"
                                         "{/* before a */\n"
                                         "   \"a\" : 1, // same a\n"
                                         "   \"b\" : 2,\n"
                                         "// after b\n"
                                         "// and more\n"
                                         "\n"
                                         "   \"list\" : [ 3 ]\n"
                                         "}\n"
                                         "// end\n"
                                         "\n"),
                             styled(root));
        // The compact form carries no comments.
        CPPUNIT_ASSERT_EQUAL(std::string("{\"a\":1,\"b\":2,\"list\":[3]}"), compact(root));

        Json::Value manyLines;
        // 25 elements are enough for the form with several lines, where each element can carry its
        // comment.
        for (int i = 0; i < 25; ++i)
            manyLines.append(i);
        manyLines[1].setComment("// one", Json::placeSameLine);
        // The comma comes before the comment. After it, a "//" comment would swallow the comma.
        CPPUNIT_ASSERT(styled(manyLines).find("   1, // one\n   2,") != std::string::npos);
    }

    void testStreamWriterStartsLinesAtEveryIndent()
    {
        Json::Value tree;
        tree["a"]["b"] = 1;
        tree["c"].append(Json::Value())["d"] = 1;
        // The stream writer puts an opening bracket on a line of its own, so a member name is
        // followed by a blank and a line break. An object inside an array leaves a line holding
        // only tabs before its brace. These odd blanks are part of the pinned text.
        CPPUNIT_ASSERT_EQUAL(std::string("\n{\n"
                                         "\t\"a\" : \n\t{\n"
                                         "\t\t\"b\" : 1\n"
                                         "\t},\n"
                                         "\t\"c\" : \n\t[\n"
                                         "\t\t\n\t\t{\n"
                                         "\t\t\t\"d\" : 1\n"
                                         "\t\t}\n"
                                         "\t]\n"
                                         "}\n"),
                             streamed(tree));
    }

    void testRandomDocumentsSurviveWriteAndRead()
    {
        DocumentMaker maker(20240607);
        for (int round = 0; round < 300; ++round)
        {
            Json::Value document = maker.make(5);
            // Form 0 is the compact text and form 1 the styled one, so each document goes through
            // both.
            for (int form = 0; form < 2; ++form)
            {
                const std::string text = form == 0 ? compact(document) : styled(document);
                Json::Reader reader;
                Json::Value back;
                CPPUNIT_ASSERT_MESSAGE(reader.getFormatedErrorMessages() + text, reader.parse(text, back));
                // This comparison also checks the type of each number, not just its value.
                CPPUNIT_ASSERT_MESSAGE(text, back == document);
                // Writing the parsed document again must give the same text. This catches what
                // equality overlooks, such as the sign of a zero.
                CPPUNIT_ASSERT_EQUAL(text, form == 0 ? compact(back) : styled(back));
            }
        }
    }

    void testEveryDoubleSurvivesBitForBit()
    {
        std::mt19937_64 random(77);
        Json::Value array(Json::typeArray);
        // Values at the edges of the format. 0.1 + 0.2 needs 17 digits, 1e15 and 1e16 lie on both
        // sides of the change to an exponent, and 9007199254740993 is 2^53 + 1, which a double can
        // only hold as 9007199254740992.
        const double specials[] = {0.0,
                                   -0.0,
                                   0.1 + 0.2,
                                   1e15,
                                   1e16,
                                   9007199254740993.0,
                                   std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::lowest(),
                                   std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::epsilon(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()};
        for (double special : specials)
            array.append(special);
        // Counts the elements and not the draws, since NaNs are skipped. Random bit patterns
        // spread over all exponents, so most of these numbers are very large or very small.
        while (array.size() < 200000)
        {
            uint64_t bits = random();
            double value;
            std::memcpy(&value, &bits, sizeof(value));
            // The text "nan" cannot carry all the bits of a NaN, so a comparison bit for bit would
            // fail.
            if (!std::isnan(value))
                array.append(value);
        }
        // Adds fractions between 0 and 1, which random bit patterns with their mostly extreme
        // exponents seldom resemble.
        for (int i = 0; i < 1000; ++i)
            array.append(std::uniform_real_distribution<double>(0, 1)(random));

        Json::Value back;
        CPPUNIT_ASSERT(Json::Reader().parse(compact(array), back));
        CPPUNIT_ASSERT_EQUAL(array.size(), back.size());
        // Both sides are taken as double because whole numbers such as 1e15 come back as long. The
        // failure message writes two more texts, so it is built only on a mismatch.
        for (unsigned long i = 0; i < array.size(); ++i)
            if (bitsOf(array[i].asDouble()) != bitsOf(back[i].asDouble()))
                CPPUNIT_FAIL("element " + std::to_string(i) + " written as " + compact(array[i]) + " came back as " +
                             compact(back[i]));

        // NaN is tested apart from the rest: it must come back as some NaN, since it is not even
        // equal to itself.
        Json::Value nans;
        nans.append(std::nan(""));
        CPPUNIT_ASSERT(Json::Reader().parse(compact(nans), back));
        CPPUNIT_ASSERT(std::isnan(back[0].asDouble()));
    }

    // A writer that always wrote 17 digits would still give every value back; this pins the
    // shorter text wherever 16 digits suffice, and the trimming.
    void testNumbersFollowThePrintfRule()
    {
        // Four kinds of number take turns, and the text of each is compared with what printfRule
        // gives for it.
        std::mt19937_64 random(16);
        std::uniform_int_distribution<int> decimals(0, 6);
        std::uniform_int_distribution<long long> units(-100000000, 100000000);
        // Dividing a whole number by one of these gives up to 6 decimals: 12345 / 1000 is 12.345.
        const double scales[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6};
        for (int i = 0; i < 1000000; ++i)
        {
            double value;
            switch (i % 4)
            {
            case 0: // any finite double
            {
                const uint64_t bits = random();
                std::memcpy(&value, &bits, sizeof(value));
                break;
            }
            case 1: // short decimals, where 16 digits and the trimming apply
                value = double(units(random)) / scales[decimals(random)];
                break;
            case 2:
                value = std::uniform_real_distribution<double>(-1e6, 1e6)(random);
                break;
            default: // a float, written widened with 16 digits
            {
                // Keeps 32 of the 64 random bits, so that any float pattern can come up.
                const uint32_t bits = uint32_t(random());
                float narrow;
                std::memcpy(&narrow, &bits, sizeof(narrow));
                // This continue goes on with the outer loop, not the switch. Infinities and NaN
                // are passed over here, as their texts are pinned in testScalarTexts.
                if (!std::isfinite(narrow))
                    continue;
                const std::string written = Json::valueToString(narrow);
                // The flag asks the reference for the float form, which stays at 16 digits even
                // where a double would get 17.
                if (written != printfRule(narrow, true))
                    CPPUNIT_FAIL("float written as " + written + ", expected " + printfRule(narrow, true));
                continue;
            }
            }
            // Only the random bit patterns can be infinite or NaN here. They are skipped and not
            // drawn again, so slightly fewer than a million numbers are compared.
            if (!std::isfinite(value))
                continue;
            const std::string written = Json::valueToString(value);
            if (written != printfRule(value))
                CPPUNIT_FAIL("double written as " + written + ", expected " + printfRule(value));
        }
    }

    void testFloatsComeBackOnceNarrowed()
    {
        std::mt19937 random(5);
        for (int i = 0; i < 100000; ++i)
        {
            // This generator yields 32 bits at a time, exactly the size of a float.
            uint32_t bits = random();
            float value;
            std::memcpy(&value, &bits, sizeof(value));
            // Only NaN is left out, because its bits are not kept in the text. Infinities stay in
            // and must come back.
            if (std::isnan(value))
                continue;
            Json::Value back;
            const std::string text = compact(Json::Value(value));
            CPPUNIT_ASSERT(Json::Reader().parse(text, back));
            // 16 digits may be read as a double next to the widened float, as with 0.1f. The gap
            // is far smaller than the distance between two floats, so rounding to float gives the
            // original again.
            float narrowed = back.asFloat();
            // Comparing the bytes also requires the sign of a zero to survive.
            CPPUNIT_ASSERT_MESSAGE(text, std::memcmp(&narrowed, &value, sizeof(value)) == 0);
        }
    }
};

SELFTEST_SUITE(JsonWriterTest);
