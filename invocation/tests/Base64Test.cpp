/*
 * Tests Base64 encoding and decoding: fixed pairs of bytes and text, random round trips, input
 * that is read leniently, and input that is refused with a logged exception. The tests reach the
 * codec mostly through encoded and decoded, which hand it an output that already has content, so a
 * result that was appended and not replaced fails every comparison. The suite is not registered on
 * loading; registerBase64Test has to be called for that.
 */
#include "JsonEncoding/Base64.h"
#include "JsonEncoding/InternalException.h"
#include "JsonEncodingUnitTest.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <random>
#include <string>
#include <vector>

using JsonEncoding::Base64;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string encoded(const Bytes& bytes)
{
    std::string text = "earlier content";
    Base64::encode(bytes.data(), bytes.size(), text);
    return text;
}

Bytes decoded(const std::string& text)
{
    Bytes bytes{1, 2, 3};
    Base64::decode(text, bytes);
    return bytes;
}

} // namespace

class Base64Test : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(Base64Test);
    CPPUNIT_TEST(testKnownTexts);
    CPPUNIT_TEST(testRoundTrips);
    CPPUNIT_TEST(testLenientReading);
    CPPUNIT_TEST(testForeignCharactersRefused);
    CPPUNIT_TEST_SUITE_END();

public:
    // Both directions, with outputs that held something before.
    void testKnownTexts()
    {
        // The rows from "f" to "foobar" cover one, two and three bytes in the last group, with
        // two, one and no fill characters. The last row, FB FF BF, splits into the six-bit values
        // 62, 63, 62, 63 and so reaches both "+" and "/".
        const struct
        {
            Bytes bytes;
            const char* text;
        } cases[] = {
            {{}, ""},
            {{117, 23, 113}, "dRdx"},
            {bytesOf("f"), "Zg=="},
            {bytesOf("fo"), "Zm8="},
            {bytesOf("foo"), "Zm9v"},
            {bytesOf("foob"), "Zm9vYg=="},
            {bytesOf("fooba"), "Zm9vYmE="},
            {bytesOf("foobar"), "Zm9vYmFy"},
            {{0xFB, 0xFF, 0xBF}, "+/+/"},
        };
        for (const auto& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL(std::string(c.text), encoded(c.bytes));
            CPPUNIT_ASSERT_MESSAGE(c.text, c.bytes == decoded(c.text));
        }
    }

    void testRoundTrips()
    {
        // The seed is fixed, so each run tests the same bytes and a failure can be repeated.
        std::mt19937 random(29);
        std::vector<Bytes> inputs;
        // Lengths 0 to 4 cover the empty input, each size of a last group and the step into a
        // second group.
        for (size_t length = 0; length <= 4; ++length)
        {
            Bytes bytes(length);
            for (unsigned char& byte : bytes)
                byte = static_cast<unsigned char>(random());
            inputs.push_back(bytes);
        }
        Bytes large(64 * 1024);
        for (unsigned char& byte : large)
            byte = static_cast<unsigned char>(random());
        inputs.push_back(large);

        for (const Bytes& bytes : inputs)
        {
            const std::string text = encoded(bytes);
            // Each begun group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4
            // = 8.
            CPPUNIT_ASSERT_EQUAL((bytes.size() + 2) / 3 * 4, text.size());
            // For an empty text find_last_not_of returns npos, and 0 - npos - 1 wraps around to 0
            // in size_t, so the empty input needs no special case.
            const size_t fill = text.size() - text.find_last_not_of('=') - 1;
            // The outer remainder turns the 3 of a full last group into 0: 3 bytes need no fill, 4
            // bytes need two.
            CPPUNIT_ASSERT_EQUAL((3 - bytes.size() % 3) % 3, fill);
            CPPUNIT_ASSERT(bytes == decoded(text));
        }
    }

    // Wrapped lines, the end at "=", leftover characters.
    void testLenientReading()
    {
        std::mt19937 random(76);
        Bytes bytes(1000);
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(random());
        const std::string text = encoded(bytes);
        std::string wrapped;
        // 1000 bytes give 1336 characters, so there are 17 full lines and one of 44, each ended by
        // CR LF, the last one behind its fill characters.
        for (size_t at = 0; at < text.size(); at += 76)
            wrapped += text.substr(at, 76) + "\r\n";
        CPPUNIT_ASSERT(bytes == decoded(wrapped));
        CPPUNIT_ASSERT(bytes == decoded(" \t" + text.substr(0, 8) + "\n " + text.substr(8) + "\t\n"));

        // The fifth character brings six bits, too few for a byte, and is dropped without an
        // error.
        CPPUNIT_ASSERT(Bytes({117, 23, 113}) == decoded("dRdxd"));
        // Reading ends at the first "=", so a second text behind it is ignored, and in the next
        // line even characters that would be refused earlier on.
        CPPUNIT_ASSERT(bytesOf("f") == decoded("Zg==Zm9v"));
        CPPUNIT_ASSERT(bytesOf("f") == decoded("Zg=*!"));
        // Fill may be missing: three characters carry 18 bits, which make two bytes, and the two
        // bits left over are dropped.
        CPPUNIT_ASSERT(bytesOf("fo") == decoded("Zm8"));
        CPPUNIT_ASSERT(Bytes() == decoded("="));
    }

    void testForeignCharactersRefused()
    {
        // Among these are a bad character behind a complete group, a vertical tab, which is not
        // skipped like other white space, and the "-" and "_" of the URL variant. The last text
        // needs its explicit length, as its zero byte would otherwise end it.
        const std::string texts[] = {"dR*x", "*", "dRdx*", "Zm9v\vYg", "-_8=", std::string("dR\0x", 4)};
        for (const std::string& text : texts)
        {
            // A new capture for each text starts without lines, so the count of one awaited below
            // belongs to this text alone.
            selftest::LogCapture capture("ZERB.Exceptions.JsonEncoding.InternalException");
            Bytes bytes;
            try
            {
                Base64::decode(text, bytes);
                CPPUNIT_FAIL("decoded " + text);
            }
            catch (const JsonEncoding::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("invalid Base64 text"), std::string(e.what()));
            }
            // Written at once, or with its count within a second when the text before held it back.
            CPPUNIT_ASSERT(selftest::waitUntil(
                [&] { return capture.count(log4cxx::Level::getWarn(), "invalid Base64 text") == 1; }, 10000));
        }
    }
};

// The fixture has no declaration elsewhere in view of a caller, so this function is the way to add
// its suite to the registry.
void JsonEncoding::UnitTest::registerBase64Test()
{
    selftest::registerSuite<Base64Test>("Base64Test");
}
