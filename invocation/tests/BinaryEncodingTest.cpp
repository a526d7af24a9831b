/*
 * Tests the binary packet format from both ends: the exact bytes that inserting writes, and what
 * extracting makes of good, truncated and hostile bytes. Most tests use binarytest::store and
 * load, which work on a bare body; those about headers, buffer borders and streams use
 * commitPacket and receivePacket. AllKinds is the shared sample for whole round trips, with write
 * and read as mirror images. Failures are checked by exception text and also by log lines, which
 * are throttled and may arrive late or with a count, so the tests wait for them or flush them.
 */
#include "BinaryTestSupport.h"
#include "SampleRecords.h"

#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/PacketExtractor.h"
#include "Encoding/AsciiText.h"
#include "ZERB/InvalidUseException.h"
#include "net/LogThrottle.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using binarytest::Bytes;
using binarytest::operator+;
using binarytest::hex;
using ZERB::AnyA;
using ZERB::AnyW;
using ZERB::IPacketExtractor;
using ZERB::IPacketInserter;

namespace {

// Reads the form that the expected strings here use, two digits and a blank per byte, in steps of
// three. The last byte needs no blank behind it, so "01 02 03" gives three bytes.
Bytes fromHex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i + 2 <= text.size(); i += 3)
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The eight bytes of an element count as the wire has them, lowest byte first. They are copied
// from memory as they lie, so this matches the format on a little-endian machine.
Bytes count(uint64_t value)
{
    Bytes bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

template <class S>
S asciiText(const char* ascii)
{
    const std::string narrow(ascii);
    return S(narrow.begin(), narrow.end());
}

// One Any of every code of its width, sequences and nesting included.
template <class Any>
std::vector<Any> everyAnyKind(int salt)
{
    using S = typename Any::StringType;
    // The values follow the order of their type codes, a single value and then a vector for each
    // primitive, from 0 and 1 up to 32 and 33: 18 in all.
    std::vector<Any> values;
    values.push_back(Any());
    values.push_back(Any(std::vector<Any>{Any(static_cast<int16_t>(-4 - salt)), Any(), Any(asciiText<S>("in"))}));
    values.push_back(Any(salt % 2 == 0));
    values.push_back(Any(std::vector<bool>{true, false, salt % 2 == 1}));
    values.push_back(Any(static_cast<uint8_t>(0xF0 + salt)));
    values.push_back(Any(std::vector<uint8_t>{0, 0xFF, static_cast<uint8_t>(salt)}));
    values.push_back(Any(static_cast<int16_t>(-32768 + salt)));
    values.push_back(Any(std::vector<int16_t>{-1, 32767, static_cast<int16_t>(salt)}));
    // The salt is added to the lowest value, so it must not be negative, or the signed addition
    // would overflow. The same holds for the 64-bit value below.
    values.push_back(Any(static_cast<int32_t>(INT_MIN + salt)));
    values.push_back(Any(std::vector<int32_t>{-1, INT_MAX, salt}));
    values.push_back(Any(static_cast<int64_t>(LLONG_MIN + salt)));
    values.push_back(Any(std::vector<int64_t>{-1, LLONG_MAX, salt}));
    values.push_back(Any(-1.25f * static_cast<float>(salt + 1)));
    values.push_back(Any(std::vector<float>{-0.0f, 3.4e38f, static_cast<float>(salt)}));
    values.push_back(Any(-2.5e300 * (salt + 1)));
    // 1e-310 is below the smallest normal double, so it is stored as a subnormal, which must
    // survive unrounded.
    values.push_back(Any(std::vector<double>{-0.0, 1e-310, static_cast<double>(salt)}));
    values.push_back(Any(asciiText<S>(salt ? "other" : "")));
    values.push_back(Any(std::vector<S>{asciiText<S>("a"), S(), asciiText<S>("ccc")}));
    return values;
}

// Every kind a field can hold; fill(salt) gives different values for different salts.
struct AllKinds
{
    std::string narrow;
    std::wstring wide;
    bool flag = false;
    unsigned char byte = 0;
    short shortValue = 0;
    int intValue = 0;
    long longValue = 0;
    float floatValue = 0;
    double doubleValue = 0;
    zerbtest::FourNumbers record;
    AnyA anyA;
    AnyW anyW;
    std::vector<std::string> narrows;
    std::vector<std::wstring> wides;
    std::vector<bool> flags;
    std::vector<unsigned char> bytes;
    std::vector<short> shorts;
    std::vector<int> ints;
    std::vector<long> longs;
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<AnyA> anysA;
    std::vector<AnyW> anysW;
    std::vector<zerbtest::FourNumbers> records;
    // Both have salt * 5 elements, whatever their names say: none with salt 0, fifteen with salt
    // 3.
    std::vector<int> emptyInts;
    std::string emptyText;

    // The text fields mostly tell zero from other salts, and flag tells even from odd. The salts 0
    // and 3 used below differ in both ways, so a field left unread cannot pass for one that was
    // read.
    void fill(int salt)
    {
        // The literal is split because a hex escape takes all the hex digits that follow: "\xBCck"
        // would be read as the escape \xBCc and not as BC followed by "c".
        narrow = salt ? "pl\xC3\xBC"
                        "ck"
                      : "";
        wide = salt ? L"w\u00EFde \u20AC" : L"x";
        flag = salt % 2 == 1;
        byte = static_cast<unsigned char>(0xFF - salt);
        shortValue = static_cast<short>(-32768 + salt);
        // Starts at the lowest int, so the top bit is set on the wire; like the long below, it
        // needs a salt of zero or more.
        intValue = INT_MIN + salt;
        longValue = LONG_MIN + salt;
        floatValue = -1.5e-30f * static_cast<float>(salt + 1);
        doubleValue = -2.5e300 / (salt + 1);
        record.byteVal = static_cast<unsigned char>(7 + salt);
        record.shortVal = static_cast<short>(-1 - salt);
        record.intVal = INT_MIN + 2 * salt;
        record.lVal = -3 - salt;
        anyA = AnyA(everyAnyKind<AnyA>(salt));
        // With salt 0 the second text is empty, and with salt 3 it is "www", so lengths inside an
        // Any vary as well.
        anyW = AnyW(std::vector<std::wstring>{L"\u00FC", std::wstring(salt, L'w')});
        narrows = {"one", "", std::string(salt + 1, 'n')};
        wides = {L"\u20AC", std::wstring(salt, L'z'), L""};
        flags = {true, false, salt % 2 == 0};
        bytes = {0, 0x80, static_cast<unsigned char>(salt)};
        shorts = {-1, SHRT_MIN, static_cast<short>(salt)};
        ints = {-1, INT_MAX, salt};
        longs = {LONG_MIN, -1, salt};
        floats = {1.0f / 3, -0.0f, static_cast<float>(salt)};
        doubles = {1.0 / 3, -1e-300, static_cast<double>(salt)};
        anysA = everyAnyKind<AnyA>(salt);
        anysW = everyAnyKind<AnyW>(salt);
        // There are salt + 1 records, so never none; the empty record sequence has its own row in
        // the table of exact wire forms.
        records.assign(salt + 1, record);
        emptyInts.assign(salt * 5, 9);
        emptyText.assign(salt * 5, 'e');
    }

    // The body carries neither field numbers nor types of plain fields, just one value behind the
    // other. The calls in read must therefore keep this order and these types, or every later
    // field is read from the wrong place.
    void write(IPacketInserter& out) const
    {
        out.insertString(0, narrow);
        out.insertString(1, wide);
        out.insertBool(2, flag);
        out.insertByte(3, byte);
        out.insertShort(4, shortValue);
        out.insertInt(5, intValue);
        out.insertLong(6, longValue);
        out.insertFloat(7, floatValue);
        out.insertDouble(8, doubleValue);
        out.insertRecord(9, record);
        out.insertAny(10, anyA);
        out.insertAny(11, anyW);
        out.insertStringSequence(12, narrows);
        out.insertStringSequence(13, wides);
        out.insertBoolSequence(14, flags);
        out.insertByteSequence(15, bytes);
        out.insertShortSequence(16, shorts);
        out.insertIntSequence(17, ints);
        out.insertLongSequence(18, longs);
        out.insertFloatSequence(19, floats);
        out.insertDoubleSequence(20, doubles);
        out.insertAnySequence(21, anysA);
        out.insertAnySequence(22, anysW);
        // A record sequence is written in two steps, its count and then each element. The count
        // has to match the number of elements that follow, as nothing marks the end.
        out.insertRecordSequenceHeader(23, records.size());
        for (const auto& element : records)
            out.insertRecordSequenceElem(element);
        out.insertIntSequence(24, emptyInts);
        out.insertString(25, emptyText);
    }

    void read(IPacketExtractor& in)
    {
        in.extractString(0, narrow);
        in.extractString(1, wide);
        in.extractBool(2, flag);
        in.extractByte(3, byte);
        in.extractShort(4, shortValue);
        in.extractInt(5, intValue);
        in.extractLong(6, longValue);
        in.extractFloat(7, floatValue);
        in.extractDouble(8, doubleValue);
        in.extractRecord(9, record);
        in.extractAny(10, anyA);
        in.extractAny(11, anyW);
        in.extractStringSequence(12, narrows);
        in.extractStringSequence(13, wides);
        in.extractBoolSequence(14, flags);
        in.extractByteSequence(15, bytes);
        in.extractShortSequence(16, shorts);
        in.extractIntSequence(17, ints);
        in.extractLongSequence(18, longs);
        in.extractFloatSequence(19, floats);
        in.extractDoubleSequence(20, doubles);
        in.extractAnySequence(21, anysA);
        in.extractAnySequence(22, anysW);
        // Takes in the header and the elements that write puts out one by one.
        ZERB::extractRecordSequence(in, 23, records);
        in.extractIntSequence(24, emptyInts);
        in.extractString(25, emptyText);
    }

    // Floats compare by bit pattern, so -0.0 must come back as -0.0.
    bool operator==(const AllKinds& o) const
    {
        auto sameBits = [](const void* a, const void* b, size_t size) { return std::memcmp(a, b, size) == 0; };
        // For the two float vectors the sizes are compared first, and && stops there if they
        // differ, so memcmp never reads past the shorter one. The Any members use their own
        // equality, which compares numbers and not bits.
        return narrow == o.narrow && wide == o.wide && flag == o.flag && byte == o.byte && shortValue == o.shortValue &&
               intValue == o.intValue && longValue == o.longValue && sameBits(&floatValue, &o.floatValue, 4) &&
               sameBits(&doubleValue, &o.doubleValue, 8) && record == o.record && anyA == o.anyA && anyW == o.anyW &&
               narrows == o.narrows && wides == o.wides && flags == o.flags && bytes == o.bytes && shorts == o.shorts &&
               ints == o.ints && longs == o.longs && floats.size() == o.floats.size() &&
               sameBits(floats.data(), o.floats.data(), 4 * floats.size()) && doubles.size() == o.doubles.size() &&
               sameBits(doubles.data(), o.doubles.data(), 8 * doubles.size()) && anysA == o.anysA && anysW == o.anysW &&
               records == o.records && emptyInts == o.emptyInts && emptyText == o.emptyText;
    }
};

// The occurrences that the captured lines of text account for, each line followed by its count
// since the last line, or by none when it stands for itself (a line of another kind held back by
// an earlier test may come meanwhile).
unsigned long countedIn(const selftest::LogCapture& capture, const std::string& text)
{
    // The opening parenthesis belongs to the prefix, so a longer message that merely starts with
    // the text is skipped and not parsed as a count.
    const std::string prefix = text + " (";
    unsigned long sum = 0;
    for (const selftest::CapturedLine& line : capture.lines())
    {
        const bool alone = line.message == text;
        if (!alone && line.message.compare(0, prefix.size(), prefix) != 0)
            continue;
        CPPUNIT_ASSERT_EQUAL(int(log4cxx::Level::WARN_INT), line.level);
        // stoul takes the digits behind the parenthesis and stops at the first other character. A
        // bare line followed by one with a count of 19 adds up to 20.
        sum += alone ? 1 : std::stoul(line.message.substr(prefix.size()));
    }
    return sum;
}

// Expects the reader to fail with "packet buffer exhausted", logged once: at once, or with its count
// when a line of its kind held it back (written here at once, not a second later).
void expectExhausted(const std::string& label, const Bytes& body, const std::function<void(IPacketExtractor&)>& read)
{
    // The capture has to exist before the read, since the line may be written while the exception
    // is on its way.
    selftest::LogCapture capture(binarytest::kExceptionLogger);
    try
    {
        binarytest::load(body, read);
        // This throws CppUnit's own exception, which the handler below does not catch, so a read
        // that succeeds fails the test with the bytes in its message.
        CPPUNIT_FAIL(label + ": read " + hex(body));
    }
    catch (const BinaryEncoding::InternalException& e)
    {
        CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string("packet buffer exhausted"), std::string(e.what()));
    }
    net::LogThrottle::writeHeldLines();
    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(1), capture.count(log4cxx::Level::getWarn(), "packet buffer exhausted"));
}

// Each level takes nine bytes, the code 01 for a vector of Anys and a count of one; a final 00,
// the empty Any, closes the innermost. Depth 2 gives 2 * 9 + 1 = 19 bytes.
Bytes nestedAnyVectors(size_t depth)
{
    const Bytes level = Bytes{0x01} + count(1);
    Bytes bytes;
    for (size_t i = 0; i < depth; ++i)
        bytes.insert(bytes.end(), level.begin(), level.end());
    bytes.push_back(0x00);
    return bytes;
}

// A record that takes far more memory than its least wire form: one Any and room besides.
struct BulkyRecord final : ZERB::IRecord
{
    // Only this member travels, and an empty Any takes one byte on the wire. The texts and reals
    // never do, though the eight doubles alone take 64 bytes of memory per record.
    AnyA any;
    std::string texts[4];
    double reals[8] = {};

    void extractSelf(IPacketExtractor& in) override { in.extractAny(0, any); }
    void insertSelf(IPacketInserter& out) const override { out.insertAny(0, any); }
    char const** getFieldNameScope() const override
    {
        // Static, so the array that the caller gets a pointer to outlives the call.
        static char const* names[] = {"any"};
        return names;
    }
};

// The peak resident memory of this process since resetResidentPeak, in bytes.
size_t residentPeak()
{
    // Linux reports the peak in the line "VmHWM:", in units of 1024 bytes. stoul skips the blanks
    // before the number and stops at the unit behind it.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stoul(line.substr(6)) * 1024;
    CPPUNIT_FAIL("no VmHWM in /proc/self/status");
    // Not reached, as CPPUNIT_FAIL throws; it gives the function a return value on every path.
    return 0;
}

void resetResidentPeak()
{
    // On Linux, writing 5 to this file sets the peak back to the memory resident now, so a later
    // reading is not hidden by a higher peak of an earlier test.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The stream buffers the digit, so a refusal by the kernel shows only once it is flushed;
    // checking before that would find the stream good.
    clear.flush();
    CPPUNIT_ASSERT_MESSAGE("cannot reset the resident peak", clear.good());
}

} // namespace

// The fixture has no members, but the log throttle outlives a single test: a line held back by one
// may appear during the next. The checks on log lines allow for that.
class BinaryEncodingTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(BinaryEncodingTest);
    CPPUNIT_TEST(testValuesHaveTheirExactWireForm);
    CPPUNIT_TEST(testValuesFollowEachOtherUnaligned);
    CPPUNIT_TEST(testEveryKindRoundTripsAcrossBufferAndStreamSizes);
    CPPUNIT_TEST(testTextIsConvertedToAndFromUtf8);
    CPPUNIT_TEST(testOneNonAsciiByteAnywhereInTextIsConverted);
    CPPUNIT_TEST(testAsciiIsCopiedOnlyInCharSetsWhereItStandsForItself);
    CPPUNIT_TEST(testLargeSequencesRoundTripAtEveryOffset);
    CPPUNIT_TEST(testObjectReferenceIsItsId);
    CPPUNIT_TEST(testReadingBeyondTheBodyIsExhausted);
    CPPUNIT_TEST(testAPeersBadPacketsWriteOneLineASecond);
    CPPUNIT_TEST(testValueEndingAtBufferEndIsFollowedByNothing);
    CPPUNIT_TEST(testHostileCountsAreRefusedBeforeSizing);
    CPPUNIT_TEST(testCountsThatFitAreAccepted);
    CPPUNIT_TEST(testInvalidAnyCodesLeaveTheDestinationEmpty);
    CPPUNIT_TEST(testNestedAnyVectorsStopAtDepth512);
    CPPUNIT_TEST(testMemoryFollowsTheBytesNotTheCounts);
    CPPUNIT_TEST(testAnyNonZeroByteReadsAsTrue);
    CPPUNIT_TEST(testUnknownCharacterSetIsRefused);
    CPPUNIT_TEST_SUITE_END();

public:
    void testValuesHaveTheirExactWireForm()
    {
        const std::vector<AnyA> shortInAny = {AnyA(static_cast<int16_t>(-4))};
        const std::vector<AnyA> mixed = {AnyA("s"), AnyA(), AnyA(1.5)};
        // The four members are written one behind the other without padding: 1 + 2 + 4 + 8 = 15
        // bytes.
        zerbtest::FourNumbers numbers;
        numbers.byteVal = 7;
        numbers.shortVal = 1;
        numbers.intVal = 2;
        numbers.lVal = 3;
        // How to read the expected bytes: numbers have their lowest byte first, texts and
        // sequences start with a count of eight bytes, and a bool takes one byte. An Any starts
        // with its type code, so the short -4 is 0C (3 * 4) and then FC FF, and an empty Any is
        // the single byte 00. A change in any row means that older peers no longer understand the
        // packets.
        const struct
        {
            const char* label;
            std::function<void(IPacketInserter&)> write;
            const char* expected;
        } cases[] = {
            // clang-format off
            {"narrow string", [](IPacketInserter& out) { out.insertString(0, std::string("App")); },
             "03 00 00 00 00 00 00 00 41 70 70"},
            {"empty string", [](IPacketInserter& out) { out.insertString(0, std::wstring()); },
             "00 00 00 00 00 00 00 00"},
            {"int sequence", [](IPacketInserter& out) { out.insertIntSequence(0, {1, 2}); },
             "02 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00"},
            {"empty sequence", [](IPacketInserter& out) { out.insertDoubleSequence(0, {}); },
             "00 00 00 00 00 00 00 00"},
            {"bool sequence", [](IPacketInserter& out) { out.insertBoolSequence(0, {true, false, true}); },
             "03 00 00 00 00 00 00 00 01 00 01"},
            {"record", [&](IPacketInserter& out) { out.insertRecord(0, numbers); },
             "07 01 00 02 00 00 00 03 00 00 00 00 00 00 00"},
            {"empty record sequence", [](IPacketInserter& out) { out.insertRecordSequenceHeader(0, 0); },
             "00 00 00 00 00 00 00 00"},
            {"empty Any", [](IPacketInserter& out) { out.insertAny(0, AnyA()); }, "00"},
            {"Any short", [](IPacketInserter& out) { out.insertAny(0, AnyW(static_cast<int16_t>(-4))); }, "0C FC FF"},
            {"Any double", [](IPacketInserter& out) { out.insertAny(0, AnyA(1.5)); }, "1C 00 00 00 00 00 00 F8 3F"},
            {"Any of Anys", [&](IPacketInserter& out) { out.insertAny(0, AnyA(shortInAny)); },
             "01 01 00 00 00 00 00 00 00 0C FC FF"},
            {"Any sequence", [&](IPacketInserter& out) { out.insertAnySequence(0, shortInAny); },
             "01 00 00 00 00 00 00 00 0C FC FF"},
            {"mixed Any sequence", [&](IPacketInserter& out) { out.insertAnySequence(0, mixed); },
             "03 00 00 00 00 00 00 00 20 01 00 00 00 00 00 00 00 73 00 1C 00 00 00 00 00 00 F8 3F"},
            // clang-format on
            {"negative and top bits",
             [](IPacketInserter& out) {
                 // Signs travel in two's complement: -2 is FE FF, and INT_MIN has nothing but its
                 // top bit set. For -1.0f the sign is in the last byte, BF.
                 out.insertShort(0, -2);
                 out.insertInt(1, INT_MIN);
                 out.insertLong(2, -1);
                 out.insertByte(3, 0x80);
                 out.insertFloat(4, -1.0f);
             },
             "FE FF 00 00 00 80 FF FF FF FF FF FF FF FF 80 00 00 80 BF"},
        };
        for (const auto& c : cases)
        {
            const Bytes stored = binarytest::store(c.write);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, std::string(c.expected), hex(stored));
        }

        // The destination starts with an element of its own, so extracting has to replace the
        // content and not append to it.
        std::vector<AnyA> readBack = {AnyA(3)};
        binarytest::load(binarytest::store([&](IPacketInserter& out) { out.insertAnySequence(0, mixed); }),
                         [&](IPacketExtractor& in) { in.extractAnySequence(0, readBack); });
        CPPUNIT_ASSERT(readBack == mixed);
    }

    void testValuesFollowEachOtherUnaligned()
    {
        // The int takes bytes 0 to 3, the count 4 to 11 and the letter byte 12, so the double
        // starts at the odd offset 13 without padding. Reader and writer have to cope with values
        // at unaligned addresses.
        const Bytes stored = binarytest::store([](IPacketInserter& out) {
            out.insertInt(0, 88);
            out.insertString(1, std::string("Y"));
            out.insertDouble(2, 2.33);
        });
        CPPUNIT_ASSERT_EQUAL(std::string("58 00 00 00 01 00 00 00 00 00 00 00 59 A4 70 3D 0A D7 A3 02 40"),
                             hex(stored));
        // The packet's body is the same bytes, behind the header.
        const Bytes wire = binarytest::commitPacket(16384, 0, [](IPacketInserter& out) {
            out.insertInt(0, 88);
            out.insertString(1, std::string("Y"));
            out.insertDouble(2, 2.33);
        });
        // The header takes the first eight bytes, and the body behind it does not depend on
        // whether it was stored alone or committed as a packet.
        CPPUNIT_ASSERT(Bytes(wire.begin() + 8, wire.end()) == stored);
    }

    void testEveryKindRoundTripsAcrossBufferAndStreamSizes()
    {
        // Salt 3 here and salt 0 in the reader give each field a different start value, as the
        // check before the read confirms.
        AllKinds written;
        written.fill(3);
        // Small buffers make values cross borders: with buffers of 3 bytes an eight-byte double
        // touches at least three of them, and with buffers of 1 every byte of it has its own. 15
        // and 16 lie around a power of two, where mistakes by one tend to show.
        const int bufferSizes[] = {16384, 1, 2, 3, 4, 7, 8, 15, 16, 48};
        const size_t chunks[] = {0, 1};
        for (int writeSize : bufferSizes)
            for (size_t chunk : chunks)
            {
                const std::string label =
                    "buffers of " + std::to_string(writeSize) + ", chunks of " + std::to_string(chunk);
                const Bytes wire =
                    binarytest::commitPacket(writeSize, chunk, [&](IPacketInserter& out) { written.write(out); });
                // The reader's buffers need not match the writer's.
                for (int readSize : {writeSize, 5})
                {
                    AllKinds read;
                    read.fill(0);
                    // Without this, the comparison after the read would prove nothing if both
                    // samples happened to start out equal.
                    CPPUNIT_ASSERT(!(read == written));
                    binarytest::receivePacket(readSize, chunk, wire, [&](IPacketExtractor& in) { read.read(in); });
                    CPPUNIT_ASSERT_MESSAGE(label, read == written);
                }
            }
    }

    void testTextIsConvertedToAndFromUtf8()
    {
        // U+00FC and U+20AC: two and three bytes of UTF-8.
        CPPUNIT_ASSERT_EQUAL(
            std::string("05 00 00 00 00 00 00 00 C3 BC E2 82 AC"),
            hex(binarytest::store([](IPacketInserter& out) { out.insertString(0, std::wstring(L"\u00FC\u20AC")); })));
        // In ISO-8859-1 the byte FC is the letter U+00FC. The count in front of the text gives the
        // UTF-8 bytes, two here, and not the characters.
        const Bytes latin =
            binarytest::store([](IPacketInserter& out) { out.insertString(0, std::string("\xFC")); }, "ISO-8859-1");
        CPPUNIT_ASSERT_EQUAL(std::string("02 00 00 00 00 00 00 00 C3 BC"), hex(latin));
        std::string narrow = "previous";
        std::wstring wide = L"previous";
        binarytest::load(
            latin, [&](IPacketExtractor& in) { in.extractString(0, narrow); }, "ISO-8859-1");
        // The same stored bytes serve the narrow and the wide read, because the wire has UTF-8 for
        // both; the width matters only to the two ends.
        binarytest::load(latin, [&](IPacketExtractor& in) { in.extractString(0, wide); });
        CPPUNIT_ASSERT_EQUAL(std::string("\xFC"), narrow);
        CPPUNIT_ASSERT(wide == L"\u00FC");
        // Inside an Any, text follows the Any's width the same way.
        AnyW anyW;
        // Written from a narrow Any and read into a wide one: the type code says String for either
        // width, so the destination decides what the text becomes.
        binarytest::load(binarytest::store([](IPacketInserter& out) { out.insertAny(0, AnyA("\xFC")); }, "ISO-8859-1"),
                         [&](IPacketExtractor& in) { in.extractAny(0, anyW); });
        CPPUNIT_ASSERT(anyW == AnyW(L"\u00FC"));
    }

    void testOneNonAsciiByteAnywhereInTextIsConverted()
    {
        // Texts of every length up to a few words, with 0xFC (two bytes in UTF-8) at each place:
        // a text taken for ASCII would travel one byte short and read back changed.
        for (size_t length = 1; length <= 20; ++length)
            for (size_t place = 0; place < length; ++place)
            {
                std::string text(length, 'a');
                text[place] = '\xFC';
                const Bytes stored =
                    binarytest::store([&](IPacketInserter& out) { out.insertString(0, text); }, "ISO-8859-1");
                const std::string label = std::to_string(length) + " bytes, 0xFC at " + std::to_string(place);
                // Eight bytes of count, the text itself and one byte more for the converted
                // character: a text of 3 gives 12.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 8 + length + 1, stored.size());
                std::string narrow;
                std::wstring wide;
                binarytest::load(
                    stored, [&](IPacketExtractor& in) { in.extractString(0, narrow); }, "ISO-8859-1");
                binarytest::load(stored, [&](IPacketExtractor& in) { in.extractString(0, wide); });
                CPPUNIT_ASSERT_MESSAGE(label, narrow == text);
                // The wide text has as many characters as the narrow one has bytes, as in
                // ISO-8859-1 each byte is one character.
                std::wstring expected(length, L'a');
                expected[place] = L'\u00FC';
                CPPUNIT_ASSERT_MESSAGE(label, wide == expected);
            }
    }

    void testAsciiIsCopiedOnlyInCharSetsWhereItStandsForItself()
    {
        // True means that pure ASCII text may be copied unconverted. Upper and lower case and the
        // separators may vary, but the rest must match in full: "ISO-8859-" lacks its number,
        // "ISO-8859-1x" has something behind it, and an empty name is refused.
        const std::pair<const char*, bool> names[] = {
            {"UTF-8", true},      {"utf8", true},         {"ANSI_X3.4-1968", true}, {"US-ASCII", true},
            {"ISO-8859-1", true}, {"iso8859-15", true},   {"ISO_8859-2", true},     {"LATIN1", true},
            {"ISO-8859-", false}, {"ISO-8859-1x", false}, {"UTF-7", false},         {"SHIFT_JIS", false},
            {"UTF-16", false},    {"EBCDIC-US", false},   {"ASCII2", false},        {"", false}};
        for (const auto& name : names)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name.first, name.second,
                                         ZERB::AsciiText::isAsciiCompatibleCharSet(name.first));
        // Shift_JIS reads the backslash byte as a yen sign, so even ASCII-looking text is converted.
        const Bytes stored =
            binarytest::store([](IPacketInserter& out) { out.insertString(0, std::string("A\\")); }, "SHIFT_JIS");
        // The backslash 5C turns into U+00A5, which is C2 A5 in UTF-8, so the count is 3 for a
        // text of two bytes.
        CPPUNIT_ASSERT_EQUAL(std::string("03 00 00 00 00 00 00 00 41 C2 A5"), hex(stored));
        const Bytes plain =
            binarytest::store([](IPacketInserter& out) { out.insertString(0, std::string("A\\")); }, "ANSI_X3.4-1968");
        // With an ASCII name the same text keeps its two bytes as they are.
        CPPUNIT_ASSERT_EQUAL(std::string("02 00 00 00 00 00 00 00 41 5C"), hex(plain));
    }

    void testLargeSequencesRoundTripAtEveryOffset()
    {
        // Over a megabyte, which the writer copies by another path, starting at each offset within
        // a 16-byte line and crossing buffers of several sizes.
        std::vector<double> doubles((1 << 20) / sizeof(double) + 3);
        // Multiples of one half are exact in binary, so the plain comparison at the end may ask
        // for equality.
        for (size_t i = 0; i < doubles.size(); ++i)
            doubles[i] = static_cast<double>(i) * 0.5 - 7.0;
        std::vector<unsigned char> bytes((1 << 20) + 5);
        // 31 is odd, so the pattern repeats after 256 bytes and not sooner; a block copied to a
        // slightly wrong place does not match by chance.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 31 + 7);
        // The large buffer gets all sixteen offsets. Buffers of 65 bytes, one more than 64, shift
        // the borders against the values on their own, so two offsets are enough there.
        const std::pair<int, std::vector<int>> cases[] = {
            {16384, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, {65, {0, 9}}};
        for (const auto& sizeAndOffsets : cases)
            for (const int offset : sizeAndOffsets.second)
            {
                const int bufferSize = sizeAndOffsets.first;
                const Bytes wire = binarytest::commitPacket(bufferSize, 0, [&](IPacketInserter& out) {
                    // The leading sequence is there for its length: each further byte in it moves
                    // the start of the doubles by one.
                    out.insertByteSequence(0, std::vector<unsigned char>(static_cast<size_t>(offset), 1));
                    out.insertDoubleSequence(1, doubles);
                    out.insertByteSequence(2, bytes);
                    // A small value behind the large ones shows that writer and reader agree on
                    // where those ended.
                    out.insertInt(3, 4242);
                });
                std::vector<unsigned char> prefix;
                std::vector<double> readDoubles;
                std::vector<unsigned char> readBytes;
                int last = 0;
                binarytest::receivePacket(16384, 0, wire, [&](IPacketExtractor& in) {
                    in.extractByteSequence(0, prefix);
                    in.extractDoubleSequence(1, readDoubles);
                    in.extractByteSequence(2, readBytes);
                    in.extractInt(3, last);
                });
                const std::string label =
                    "buffers of " + std::to_string(bufferSize) + ", offset " + std::to_string(offset);
                CPPUNIT_ASSERT_MESSAGE(label, readDoubles == doubles && readBytes == bytes);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 4242, last);
            }
    }

    void testObjectReferenceIsItsId()
    {
        // An id of 0 marks an object that has not been activated; the null reference is written as
        // 0 too, so such an object could not be told from none.
        binarytest::TestObject active(7);
        binarytest::TestObject inactive(0);
        const Bytes stored = binarytest::store([&](IPacketInserter& out) {
            out.insertObject(0, nullptr);
            out.insertObject(1, &active);
            try
            {
                // Caught inside the callback, so that the packet goes on after the refusal and its
                // bytes can be inspected.
                out.insertObject(2, &inactive);
                CPPUNIT_FAIL("an object without id was written");
            }
            catch (const ZERB::InvalidUseException& e)
            {
                CPPUNIT_ASSERT_EQUAL(
                    std::string("(skeleton) object has not been activated prior to inserting into the packet"),
                    std::string(e.what()));
            }
            // This byte must follow directly behind the id 7. The expected nine bytes are two ids
            // of four and the 09, so the refused object has left nothing behind.
            out.insertByte(3, 9);
        });
        CPPUNIT_ASSERT_EQUAL(std::string("00 00 00 00 07 00 00 00 09"), hex(stored));
    }

    void testReadingBeyondTheBodyIsExhausted()
    {
        expectExhausted("empty body", Bytes(), [](IPacketExtractor& in) {
            unsigned char byte;
            in.extractByte(0, byte);
        });
        // The first read takes both bytes of the body and must still succeed; only the second one
        // finds nothing. An early refusal would fail the check on the 5.
        expectExhausted("one value more", binarytest::store([](IPacketInserter& out) { out.insertShort(0, 5); }),
                        [](IPacketExtractor& in) {
                            short value;
                            in.extractShort(0, value);
                            CPPUNIT_ASSERT_EQUAL(short(5), value);
                            in.extractShort(1, value);
                        });
        // Three bytes are left where an int needs four: a value that is partly there counts as
        // exhausted and is not filled up.
        expectExhausted("value cut short", fromHex("01 02 03"), [](IPacketExtractor& in) {
            int value;
            in.extractInt(0, value);
        });
        // A packet of header only: its extractor has nothing to read.
        const Bytes wire = binarytest::commitPacket(16384, 0, [](IPacketInserter&) {});
        // The first four bytes are the length of the whole packet, header included: 8 for a packet
        // without a body.
        CPPUNIT_ASSERT_EQUAL(std::string("08 00 00 00 00 01 C0 88"), hex(wire));
        try
        {
            binarytest::receivePacket(16384, 0, wire, [](IPacketExtractor& in) {
                AnyA value;
                in.extractAny(0, value);
            });
            CPPUNIT_FAIL("read from an empty body");
        }
        catch (const BinaryEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("packet buffer exhausted"), std::string(e.what()));
        }
    }

    // A peer can send bad packets as fast as it likes: their line comes at most once a second with
    // the count since the last, and the count of the burst's end is written without another line.
    void testAPeersBadPacketsWriteOneLineASecond()
    {
        // The capture is opened before the clock starts and the errors begin, so no line of the
        // burst is missed.
        selftest::LogCapture capture(binarytest::kExceptionLogger);
        const auto start = std::chrono::steady_clock::now();
        const unsigned long errors = 20;
        for (unsigned long i = 0; i < errors; ++i)
        {
            try
            {
                binarytest::load(Bytes(), [](IPacketExtractor& in) {
                    unsigned char byte;
                    in.extractByte(0, byte);
                });
                CPPUNIT_FAIL("read from an empty body");
            }
            catch (const BinaryEncoding::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("packet buffer exhausted"), std::string(e.what()));
            }
        }
        // The counts of the lines written add up to the errors (an earlier test's count held back
        // is written with this burst's).
        CPPUNIT_ASSERT(
            selftest::waitUntil([&] { return countedIn(capture, "packet buffer exhausted") >= errors; }, 10000));
        // Taken after the wait, so the time covers all the lines counted below; the cast cuts it
        // to whole seconds.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        // The parenthesis restricts this to lines that carry a count.
        const size_t lines = capture.count(log4cxx::Level::getWarn(), "packet buffer exhausted (");
        // After 1.4 seconds the cast leaves 1, so at most 3 lines are allowed, against the 20
        // errors that caused them. The 2 covers the cut fraction and a line at the start.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(lines) + " lines", lines <= static_cast<size_t>(seconds.count()) + 2);
    }

    void testValueEndingAtBufferEndIsFollowedByNothing()
    {
        // The int fills the first 4-byte buffer; the writer moves to an empty one that adds nothing.
        const Bytes wire = binarytest::commitPacket(4, 0, [](IPacketInserter& out) { out.insertInt(0, -7); });
        // The length is 0C = 12, eight bytes of header and four of body. The empty buffer behind
        // them shows neither in the length nor in the data.
        CPPUNIT_ASSERT_EQUAL(std::string("0C 00 00 00 00 01 C1 0C F9 FF FF FF"), hex(wire));
        int value = 0;
        try
        {
            binarytest::receivePacket(4, 0, wire, [&](IPacketExtractor& in) {
                // Both reads use the same variable: the first sets it to -7, and the second finds
                // the buffer used up with no other behind it.
                in.extractInt(0, value);
                in.extractInt(1, value);
            });
            CPPUNIT_FAIL("read past the last byte");
        }
        catch (const BinaryEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("packet buffer exhausted"), std::string(e.what()));
        }
        // The failed read has left the value of the first one in place.
        CPPUNIT_ASSERT_EQUAL(-7, value);
    }

    void testHostileCountsAreRefusedBeforeSizing()
    {
        const uint64_t huge = uint64_t(1) << 40;
        // All cases share these destinations, and they start out empty, so a single check after
        // the loop can tell whether any case reserved memory.
        std::vector<int> ints;
        std::vector<double> doubles;
        std::vector<bool> flags;
        std::vector<std::string> narrows;
        std::vector<AnyW> anys;
        std::string narrow;
        AnyA any;
        unsigned long records = 0;
        // Each body claims more than it holds, from 2^40 elements down to a single one too many,
        // as with two ints where four bytes are left. With a count of all ones, the count times
        // eight does not fit 64 bits, so a plain product cannot be relied on to find it too large.
        // The last row asks for 4101 records with 4 bytes left and a slack of 4096, one above the
        // limit.
        const struct
        {
            const char* label;
            Bytes body;
            std::function<void(IPacketExtractor&)> read;
        } cases[] = {
            {"int sequence", count(huge) + Bytes(4), [&](IPacketExtractor& in) { in.extractIntSequence(0, ints); }},
            {"one int too many", count(2) + Bytes(4), [&](IPacketExtractor& in) { in.extractIntSequence(0, ints); }},
            {"double sequence whose size wraps", count(~uint64_t(0)) + Bytes(16),
             [&](IPacketExtractor& in) { in.extractDoubleSequence(0, doubles); }},
            {"bool sequence", count(huge) + Bytes(3), [&](IPacketExtractor& in) { in.extractBoolSequence(0, flags); }},
            {"string", count(uint64_t(1) << 62) + Bytes(3), [&](IPacketExtractor& in) { in.extractString(0, narrow); }},
            {"string one byte short", count(4) + Bytes(3), [&](IPacketExtractor& in) { in.extractString(0, narrow); }},
            {"string sequence", count(huge) + Bytes(24),
             [&](IPacketExtractor& in) { in.extractStringSequence(0, narrows); }},
            {"Any sequence", count(huge) + Bytes(3), [&](IPacketExtractor& in) { in.extractAnySequence(0, anys); }},
            {"int vector in an Any", Bytes{0x11} + count(huge) + Bytes(4),
             [&](IPacketExtractor& in) { in.extractAny(0, any); }},
            {"Any vector in an Any", Bytes{0x01} + count(huge) + Bytes{0, 0},
             [&](IPacketExtractor& in) { in.extractAny(0, any); }},
            {"record sequence", count(huge), [&](IPacketExtractor& in) { in.extractRecordSequenceHeader(0, records); }},
            {"records beyond the slack", count(4 + 4097) + Bytes(4),
             [&](IPacketExtractor& in) { in.extractRecordSequenceHeader(0, records); }},
        };
        for (const auto& c : cases)
            expectExhausted(c.label, c.body, c.read);
        // Nothing was sized from a refused count.
        CPPUNIT_ASSERT(ints.capacity() == 0 && doubles.capacity() == 0 && flags.capacity() == 0 &&
                       narrows.capacity() == 0 && anys.capacity() == 0 && narrow.capacity() < 16 && records == 0);
    }

    void testCountsThatFitAreAccepted()
    {
        std::vector<int> ints;
        unsigned long records = 0;
        // Behind the second count there are 4 bytes, so 4 + 4096 = 4100 records is the highest
        // count allowed, one less than the last refused case of the test before.
        binarytest::load(count(1) + Bytes{1, 0, 0, 0} + count(4 + 4096) + Bytes(4), [&](IPacketExtractor& in) {
            in.extractIntSequence(0, ints);
            // Records without fields take no bytes, so a few more than the bytes left are allowed.
            in.extractRecordSequenceHeader(1, records);
        });
        CPPUNIT_ASSERT(ints == std::vector<int>{1});
        CPPUNIT_ASSERT_EQUAL(4100ul, records);
    }

    void testInvalidAnyCodesLeaveTheDestinationEmpty()
    {
        // 2, 3 and 255 have a container of 2 or 3 in their low bits; 36 and 37 are 9 * 4 and 9 * 4
        // + 1, a valid container with a primitive one above String.
        const struct
        {
            unsigned char code;
            const char* expected;
        } cases[] = {
            {2, "init with invalid container type"},   {3, "init with invalid container type"},
            {255, "init with invalid container type"}, {36, "init with invalid primitive type"},
            {37, "init with invalid primitive type"},
        };
        for (const auto& c : cases)
        {
            AnyA narrow(42);
            AnyW wide(L"held");
            // One pass for each width, with the same code and the same expected message; both
            // destinations held a value before.
            for (int width = 0; width < 2; ++width)
            {
                try
                {
                    // The eight zeros would do for a count of none, so the failure comes from the
                    // code and not from a body that ends too early.
                    binarytest::load(Bytes{c.code, 0, 0, 0, 0, 0, 0, 0, 0}, [&](IPacketExtractor& in) {
                        if (width == 0)
                            in.extractAny(0, narrow);
                        else
                            in.extractAny(0, wide);
                    });
                    CPPUNIT_FAIL("code " + std::to_string(c.code) + " accepted");
                }
                catch (const std::runtime_error& e)
                {
                    CPPUNIT_ASSERT_EQUAL(std::string(c.expected), std::string(e.what()));
                }
            }
            // The old values are gone as well: after a refused code the destination is empty,
            // neither unchanged nor half filled.
            CPPUNIT_ASSERT(narrow.type().code() == 0 && wide.type().code() == 0);
        }
    }

    void testNestedAnyVectorsStopAtDepth512()
    {
        AnyA any;
        // The deepest nesting that is accepted; the bound is the same that AnyTest checks on the
        // Any itself.
        binarytest::load(nestedAnyVectors(512), [&](IPacketExtractor& in) { in.extractAny(0, any); });
        size_t depth = 0;
        // Follows the first element as long as the type is a vector of Anys, code 1. The innermost
        // Any is empty and has code 0, which ends the walk, so an empty vector is never indexed.
        for (const AnyA* level = &any; level->type().code() == 1;
             level = &ZERB::any_cast<const std::vector<AnyA>&>(*level)[0])
            ++depth;
        CPPUNIT_ASSERT_EQUAL(size_t(512), depth);

        // A sequence is no Any: its elements may hold 512 levels of their own.
        std::vector<AnyW> sequence;
        binarytest::load(count(1) + nestedAnyVectors(512),
                         [&](IPacketExtractor& in) { in.extractAnySequence(0, sequence); });

        // Opened after the accepted reads and before the three refused ones, whose lines are added
        // up at the end.
        selftest::LogCapture capture(binarytest::kExceptionLogger);
        // One level too many alone, one too many inside a sequence, and 100000 levels. Without the
        // bound, the last would let a body of under a megabyte drive a reader that descends level
        // by level as deep as the sender likes.
        const struct
        {
            Bytes body;
            bool inSequence;
        } tooDeep[] = {{nestedAnyVectors(513), false},
                       {count(1) + nestedAnyVectors(513), true},
                       {nestedAnyVectors(100000), false}};
        for (const auto& c : tooDeep)
        {
            try
            {
                binarytest::load(c.body, [&](IPacketExtractor& in) {
                    if (c.inSequence)
                        in.extractAnySequence(0, sequence);
                    else
                        in.extractAny(0, any);
                });
                CPPUNIT_FAIL("nesting of " + std::to_string(c.body.size() / 9) + " accepted");
            }
            catch (const BinaryEncoding::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("vectors of Any values nest deeper than 512 levels"),
                                     std::string(e.what()));
            }
        }
        // One line at once, the others' count within a second.
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return countedIn(capture, "vectors of Any values nest deeper than 512 levels") == 3; }, 10000));
    }

    void testMemoryFollowsTheBytesNotTheCounts()
    {
        // 1 MiB of body claims as many records as the slack allows; the first record's Any holds
        // vectors nested 16 deep, each claiming every byte left as an element, and the innermost
        // element's code is invalid. Sizing any level from its count would take hundreds of MiB.
        const size_t bodySize = size_t(1) << 20;
        // Eight bytes go to this count, so bodySize - 8 are left behind it; with the slack added,
        // this is the highest count that is still accepted. At 64 bytes for the doubles alone,
        // sizing for it would take more than 67 million bytes.
        Bytes body = count(bodySize - 8 + BinaryEncoding::PacketExtractor::maxRecordsBeyondBytes);
        // The nine bytes of the level itself are taken off, so each count equals the bytes left
        // behind it: the first one is 1048576 - 8 - 9 = 1048559. No check against the body's size
        // can refuse it.
        for (int level = 0; level < 16; ++level)
            body = body + Bytes{0x01} + count(bodySize - body.size() - 9);
        // The container 2 in this code is invalid, so reading stops here, inside all sixteen
        // levels.
        body.push_back(0x02);
        // Fills up with zeros, so that the bytes claimed by the counts are really there.
        body.resize(bodySize);

        std::vector<BulkyRecord> records;
        // Done after the body is built, so that its memory is part of the starting value and not
        // of the growth.
        resetResidentPeak();
        const size_t before = residentPeak();
        try
        {
            binarytest::load(body, [&](IPacketExtractor& in) { ZERB::extractRecordSequence(in, 0, records); });
            CPPUNIT_FAIL("invalid code accepted");
        }
        catch (const std::runtime_error& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("init with invalid container type"), std::string(e.what()));
        }
        // The peak cannot fall between the two readings, as it is reset before both, so the
        // unsigned difference does not wrap around.
        const size_t grown = residentPeak() - before;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(grown) + " bytes for a body of " + std::to_string(bodySize),
                               grown < 4 * bodySize);
        // Just the record being read when the code was refused: the vector grows by one element at
        // a time and not to the claimed count.
        CPPUNIT_ASSERT_EQUAL(size_t(1), records.size());
    }

    void testAnyNonZeroByteReadsAsTrue()
    {
        bool flag = false;
        std::vector<bool> flags;
        AnyA any;
        // The body has a bool of 02, three bools 00 02 FF in a sequence, and an Any with code 04,
        // a single Bool, whose value is 80. In the last, only the top bit is set, so a reader that
        // looked at the lowest bit would see false.
        binarytest::load(Bytes{0x02} + count(3) + Bytes{0x00, 0x02, 0xFF} + Bytes{0x04, 0x80},
                         [&](IPacketExtractor& in) {
                             in.extractBool(0, flag);
                             in.extractBoolSequence(1, flags);
                             in.extractAny(2, any);
                         });
        CPPUNIT_ASSERT(flag);
        CPPUNIT_ASSERT(flags == std::vector<bool>({false, true, true}));
        // Equality with a true built here shows that the Any holds a proper true and not the raw
        // byte.
        CPPUNIT_ASSERT(any == AnyA(true));
    }

    void testUnknownCharacterSetIsRefused()
    {
        selftest::LogCapture capture(binarytest::kExceptionLogger);
        try
        {
            // The callback writes nothing, so the failure comes from preparing the inserter with
            // the unknown name, before any value is converted.
            binarytest::store([](IPacketInserter&) {}, "NO-SUCH-CHARSET");
            CPPUNIT_FAIL("inserter prepared");
        }
        catch (const BinaryEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Unable to initialize charset converter"), std::string(e.what()));
        }
        try
        {
            // The same for reading: the body has a byte, but the callback does not touch it.
            binarytest::load(
                Bytes{1}, [](IPacketExtractor&) {}, "NO-SUCH-CHARSET");
            CPPUNIT_FAIL("extractor prepared");
        }
        catch (const BinaryEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Unable to initialize charset converter"), std::string(e.what()));
        }
        // Counted without waiting, so both lines must have been written by the time the exceptions
        // were caught, one for each direction.
        CPPUNIT_ASSERT_EQUAL(size_t(2),
                             capture.count(log4cxx::Level::getWarn(), "Unable to initialize charset converter"));
    }
};

SELFTEST_SUITE(BinaryEncodingTest);
