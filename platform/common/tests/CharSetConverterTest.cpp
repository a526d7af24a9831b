/*
 * Tests conversion between character sets at two levels: CharSetConverter, which has a
 * whole-string form and an incremental one, and UCSTransformer, which throws instead of returning
 * false. The incremental form advances the caller's pointers and counts and returns 0 when the
 * input is used up, 1 for bad input, 2 when the output is full and -1 when nothing is open. A
 * stateful set may hold bits back, so flush() has to follow the last convert() call; the
 * whole-string form does that itself. Most cases compare against one sample text kept in a narrow
 * and a wide form.
 */
#include "Common/CharSetConverter.h"
#include "Common/UCSTransformer.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// German, Japanese and an emoji outside the basic plane (a surrogate pair in UTF-16).
const std::string kUtf8 = "Gr\xC3\xBC\xC3\x9F"
                          "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
// The same text as kUtf8: 10 characters here, 19 bytes there. The counts in the tests rest on
// wchar_t holding a whole code point, so that the emoji is one element. The narrow literal is
// split before its e because a hex escape would take that letter as another digit.
const std::wstring kWide = L"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600";

class CharSetConverterTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(CharSetConverterTest);
    CPPUNIT_TEST(testNonAsciiSurvivesUtf32AndBack);
    CPPUNIT_TEST(testWideStringsAreTheUtf32Side);
    CPPUNIT_TEST(testSmallFactorStillGivesTheWholeText);
    CPPUNIT_TEST(testIncrementalFormReportsBadInput);
    CPPUNIT_TEST(testIncrementalFormContinuesAfterOutputFull);
    CPPUNIT_TEST(testFlushWritesTheShiftBackSequence);
    CPPUNIT_TEST(testReopenedConverterStartsFromTheInitialState);
    CPPUNIT_TEST(testConvertersOpenAndCloseOnManyThreads);
    CPPUNIT_TEST(testUnknownSetIsRefusedAndUnusable);
    CPPUNIT_TEST(testLocaleCharSetCanBeOpened);
    CPPUNIT_TEST(testTransformerConvertsBothWays);
    CPPUNIT_TEST(testTransformerThrowsAndKeepsOutput);
    CPPUNIT_TEST_SUITE_END();

public:
    void testNonAsciiSurvivesUtf32AndBack()
    {
        Common::CharSetConverter toUtf32;
        Common::CharSetConverter toUtf8;
        // The source set comes first, the target second.
        CPPUNIT_ASSERT(toUtf32.open("UTF8", "UTF32LE"));
        CPPUNIT_ASSERT(toUtf8.open("UTF32LE", "UTF8"));

        // Outputs start with old content to show that convert() replaces it and does not append.
        std::string utf32 = "stale";
        CPPUNIT_ASSERT(toUtf32.convert(kUtf8, utf32));
        CPPUNIT_ASSERT_EQUAL(kWide.size() * 4, utf32.size()); // no byte-order mark
        // The length is given because the expected bytes contain zeros, which would end a plain
        // literal. G is 47 00 00 00 in little-endian order, and U+1F600 at the end is 00 F6 01 00.
        CPPUNIT_ASSERT_EQUAL(std::string("G\0\0\0", 4), utf32.substr(0, 4));
        CPPUNIT_ASSERT_EQUAL(std::string("\x00\xF6\x01\x00", 4), utf32.substr(utf32.size() - 4));

        std::string back = "stale";
        CPPUNIT_ASSERT(toUtf8.convert(utf32, back));
        CPPUNIT_ASSERT_EQUAL(kUtf8, back);

        // Empty input is a success that empties the output, not an error.
        std::string empty = "stale";
        CPPUNIT_ASSERT(toUtf8.convert(std::string(), empty));
        CPPUNIT_ASSERT(empty.empty());
    }

    // The wide-string overloads must agree with the byte form: a wstring stands for the UTF32LE
    // side, as target in one direction and as source in the other.
    void testWideStringsAreTheUtf32Side()
    {
        Common::CharSetConverter toWide;
        Common::CharSetConverter toNarrow;
        CPPUNIT_ASSERT(toWide.open("UTF8", "UTF32LE"));
        CPPUNIT_ASSERT(toNarrow.open("UTF32LE", "UTF8"));

        std::wstring wide = L"stale";
        CPPUNIT_ASSERT(toWide.convert(kUtf8, wide));
        CPPUNIT_ASSERT(kWide == wide);

        std::string narrow = "stale";
        CPPUNIT_ASSERT(toNarrow.convert(wide, narrow));
        CPPUNIT_ASSERT_EQUAL(kUtf8, narrow);
    }

    void testSmallFactorStillGivesTheWholeText()
    {
        Common::CharSetConverter toWide;
        CPPUNIT_ASSERT(toWide.open("UTF8", "UTF32LE"));
        std::string longText;
        for (int i = 0; i < 200; ++i)
            longText += kUtf8;
        std::wstring wide;
        // The factor must not limit the result: 200 copies of 10 characters have to give 2000,
        // however small it is. Comparing the last copy as well shows that the end was neither cut
        // nor garbled.
        CPPUNIT_ASSERT(toWide.convert(longText, wide, 0.01));
        CPPUNIT_ASSERT_EQUAL(kWide.size() * 200, wide.size());
        CPPUNIT_ASSERT(kWide == wide.substr(wide.size() - kWide.size()));
    }

    void testIncrementalFormReportsBadInput()
    {
        struct Case
        {
            const char* what;
            std::string input;
            size_t convertedBefore; // characters produced before the bad sequence
        };
        // The characters before the bad sequence are ASCII, one byte each, so convertedBefore also
        // serves as a byte offset into the input. The first literal is split because c is a hex
        // digit and would join the escape.
        const Case cases[] = {
            {"invalid byte",
             std::string("ab\xFF"
                         "cd"),
             2},
            {"overlong encoding", std::string("a\xC0\xAF"), 1},
            {"incomplete at the end", std::string("ab\xE6\x97"), 2},
        };
        for (const Case& c : cases)
        {
            Common::CharSetConverter converter;
            CPPUNIT_ASSERT(converter.open("UTF8", "UTF32LE"));
            char buffer[64];
            const char* in = c.input.data();
            size_t inLeft = c.input.size();
            char* out = buffer;
            size_t outLeft = sizeof(buffer);
            // Bad and incomplete input both give 1, with the position left at the first byte of
            // the bad sequence. For the first row that means 8 bytes written, 3 of 5 input bytes
            // left and in pointing at the FF byte.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 1, converter.convert(in, inLeft, out, outLeft));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.convertedBefore * 4, static_cast<size_t>(out - buffer));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.input.size() - c.convertedBefore, inLeft);
            CPPUNIT_ASSERT_MESSAGE(c.what, in == c.input.data() + c.convertedBefore);

            // The whole-string form says false and keeps what came before.
            std::wstring wide;
            CPPUNIT_ASSERT_MESSAGE(c.what, !converter.convert(c.input, wide));
            CPPUNIT_ASSERT_MESSAGE(c.what, std::wstring(L"ab").substr(0, c.convertedBefore) == wide);
        }
    }

    void testIncrementalFormContinuesAfterOutputFull()
    {
        Common::CharSetConverter converter;
        CPPUNIT_ASSERT(converter.open("UTF8", "UTF32LE"));
        std::string produced;
        // Declared outside the loop because convert() moves both on, and the next round has to
        // continue from there with a fresh buffer.
        const char* in = kUtf8.data();
        size_t inLeft = kUtf8.size();
        int fullCount = 0;
        int result = 2;
        // result starts as 2 to enter the loop; the bound of 100 stops a converter that never
        // makes progress. The sample takes 5 rounds: four end with a full buffer, the fifth uses
        // up the input and returns 0.
        for (int round = 0; round < 100 && result == 2; ++round)
        {
            char buffer[8]; // two characters at a time
            char* out = buffer;
            size_t outLeft = sizeof(buffer);
            result = converter.convert(in, inLeft, out, outLeft);
            produced.append(buffer, out);
            if (result == 2)
                ++fullCount;
        }
        CPPUNIT_ASSERT_EQUAL(0, result);
        CPPUNIT_ASSERT_EQUAL(size_t(0), inLeft);
        CPPUNIT_ASSERT_EQUAL(4, fullCount); // 10 characters, 2 per buffer
        char tail[4];
        char* out = tail;
        size_t outLeft = sizeof(tail);
        CPPUNIT_ASSERT_EQUAL(0, converter.flush(out, outLeft)); // stateless: nothing held
        CPPUNIT_ASSERT(out == tail);
        // Compares the memory of the wide string byte by byte, which equals UTF32LE where wchar_t
        // has four bytes in little-endian order.
        CPPUNIT_ASSERT(std::string(reinterpret_cast<const char*>(kWide.data()), kWide.size() * 4) == produced);
    }

    void testFlushWritesTheShiftBackSequence()
    {
        // UTF-7 holds the last bits of a base64 run until the end of the text is known.
        Common::CharSetConverter converter;
        CPPUNIT_ASSERT(converter.open("UTF8", "UTF-7"));
        const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";
        char buffer[16];
        const char* in = japanese.data();
        size_t inLeft = japanese.size();
        char* out = buffer;
        size_t outLeft = sizeof(buffer);
        CPPUNIT_ASSERT_EQUAL(0, converter.convert(in, inLeft, out, outLeft));
        // Two characters are 32 bits and a base64 digit carries 6, so five digits hold 30 of them.
        // The last 2 bits stay in the converter until flush() pads them into the A and closes the
        // run with the minus sign.
        CPPUNIT_ASSERT_EQUAL(std::string("+ZeVnL"), std::string(buffer, out));

        // Copies are passed, so that out and outLeft still describe the real buffer for the second
        // flush. A flush without room returns 2 and must keep the held bits, or the next one could
        // not write them.
        char* full = out;
        size_t noRoom = 0;
        CPPUNIT_ASSERT_EQUAL(2, converter.flush(full, noRoom));
        char* mark = out;
        CPPUNIT_ASSERT_EQUAL(0, converter.flush(out, outLeft));
        CPPUNIT_ASSERT_EQUAL(std::string("A-"), std::string(mark, out));

        // The whole-string form flushes by itself.
        std::string whole;
        CPPUNIT_ASSERT(converter.convert(japanese, whole));
        CPPUNIT_ASSERT_EQUAL(std::string("+ZeVnLA-"), whole);
    }

    void testReopenedConverterStartsFromTheInitialState()
    {
        const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";
        {
            // Left in the middle of a base64 run: the descriptor goes back to the stock mid-state.
            Common::CharSetConverter converter;
            CPPUNIT_ASSERT(converter.open("UTF8", "UTF-7"));
            char buffer[16];
            const char* in = japanese.data();
            size_t inLeft = japanese.size();
            char* out = buffer;
            size_t outLeft = sizeof(buffer);
            CPPUNIT_ASSERT_EQUAL(0, converter.convert(in, inLeft, out, outLeft));
        }
        // Opened for the same pair of sets, so it may get the descriptor left above. Were its
        // shift state still in place, the output would carry the rest of the old base64 run and
        // not just the letter.
        Common::CharSetConverter reopened;
        CPPUNIT_ASSERT(reopened.open("UTF8", "UTF-7"));
        char buffer[32];
        const char* in = "a";
        size_t inLeft = 1;
        char* out = buffer;
        size_t outLeft = sizeof(buffer);
        CPPUNIT_ASSERT_EQUAL(0, reopened.convert(in, inLeft, out, outLeft));
        CPPUNIT_ASSERT_EQUAL(0, reopened.flush(out, outLeft));
        CPPUNIT_ASSERT_EQUAL(std::string("a"), std::string(buffer, out));
    }

    void testConvertersOpenAndCloseOnManyThreads()
    {
        // More converters at once than the stock keeps idle, on several threads.
        std::atomic<int> failures(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&failures] {
                for (int round = 0; round < 200; ++round)
                {
                    // Holds 20 open converters until the round ends and then closes them together,
                    // so the four threads can have up to 80 open at once.
                    std::vector<std::unique_ptr<Common::CharSetConverter>> open;
                    for (int i = 0; i < 20; ++i)
                    {
                        open.emplace_back(new Common::CharSetConverter);
                        std::wstring wide;
                        // The conversion is checked too: a descriptor shared by two threads could
                        // open well and still give wrong text. A failed open skips the conversion
                        // and counts once.
                        if (!open.back()->open("UTF8", "UTF32LE") || !open.back()->convert(kUtf8, wide) ||
                            wide != kWide)
                            ++failures;
                    }
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        CPPUNIT_ASSERT_EQUAL(0, failures.load());
    }

    void testUnknownSetIsRefusedAndUnusable()
    {
        Common::CharSetConverter converter;
        CPPUNIT_ASSERT(!converter.open("UTF8", "NO-SUCH-CHARSET"));
        std::string out = "stale";
        // Without an open set the whole-string form returns false and still empties its output;
        // the incremental form returns -1 and takes no input.
        CPPUNIT_ASSERT(!converter.convert(std::string("abc"), out));
        CPPUNIT_ASSERT(out.empty());
        const char* in = "abc";
        size_t inLeft = 3;
        char buffer[8];
        char* outPos = buffer;
        size_t outLeft = sizeof(buffer);
        CPPUNIT_ASSERT_EQUAL(-1, converter.convert(in, inLeft, outPos, outLeft));
        CPPUNIT_ASSERT_EQUAL(-1, converter.flush(outPos, outLeft));
        CPPUNIT_ASSERT_EQUAL(size_t(3), inLeft);

        // A failed open must not spoil the object. Source and target may also be the same set.
        CPPUNIT_ASSERT(converter.open("UTF8", "UTF8")); // usable again after a good open
        CPPUNIT_ASSERT(converter.convert(std::string("abc"), out));
        CPPUNIT_ASSERT_EQUAL(std::string("abc"), out);
    }

    void testLocaleCharSetCanBeOpened()
    {
        std::string charset;
        CPPUNIT_ASSERT(Common::CharSetConverter::getCurrentLocaleCharSet(charset));
        CPPUNIT_ASSERT(!charset.empty());
        Common::CharSetConverter converter;
        CPPUNIT_ASSERT(converter.open("UTF8", charset.c_str()));
        std::string out;
        // ASCII text is used because the locale's set depends on the machine, and its other
        // characters would differ.
        CPPUNIT_ASSERT(converter.convert(std::string("plain ASCII"), out));
        CPPUNIT_ASSERT_EQUAL(std::string("plain ASCII"), out);
    }

    void testTransformerConvertsBothWays()
    {
        Common::UCSTransformer transformer;
        CPPUNIT_ASSERT(transformer.open("UTF-8", 1.0));
        std::string narrow = "stale";
        transformer.encodeTo(kWide.data(), kWide.size(), narrow);
        CPPUNIT_ASSERT_EQUAL(kUtf8, narrow);
        std::wstring wide = L"stale";
        transformer.decodeFrom(narrow.data(), narrow.size(), wide);
        CPPUNIT_ASSERT(kWide == wide);
        // A null pointer is allowed with length 0 and empties the output.
        transformer.encodeTo(nullptr, 0, narrow);
        CPPUNIT_ASSERT(narrow.empty());
    }

    void testTransformerThrowsAndKeepsOutput()
    {
        Common::UCSTransformer unopened;
        // Unlike the converter's own whole-string form, which changes its output on failure, the
        // transformer must leave the caller's string as it was.
        std::string narrow = "<unknown>";
        CPPUNIT_ASSERT_THROW(unopened.encodeTo(L"x", 1, narrow), std::runtime_error);
        CPPUNIT_ASSERT_EQUAL(std::string("<unknown>"), narrow);

        Common::UCSTransformer ascii;
        CPPUNIT_ASSERT(!ascii.open("NO-SUCH-CHARSET", 1.0));
        CPPUNIT_ASSERT(ascii.open("ASCII", 1.0));
        // ASCII fails both ways: the wide text has characters it lacks, and the narrow text has
        // bytes above 7F.
        CPPUNIT_ASSERT_THROW(ascii.encodeTo(kWide.data(), kWide.size(), narrow), std::runtime_error);
        CPPUNIT_ASSERT_EQUAL(std::string("<unknown>"), narrow);
        std::wstring wide = L"old";
        CPPUNIT_ASSERT_THROW(ascii.decodeFrom(kUtf8.data(), kUtf8.size(), wide), std::runtime_error);
        CPPUNIT_ASSERT(std::wstring(L"old") == wide);
    }
};

} // namespace

SELFTEST_SUITE(CharSetConverterTest);
