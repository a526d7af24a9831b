/*
 * Drives the JSON packet through its public interfaces and compares the text it makes and the
 * values it reads back with exact expectations. Data goes in through an inserter, becomes text on
 * commit or finish, and reaches an extractor either by way of a second packet fed with that text
 * or by flipping the first one. The later tests go below the packet, to the pool that recycles
 * large text buffers and the writer that formats integer arrays. Tests share no state: each makes
 * its own packets and pools, and a pool is declared ahead of the packets that use it, so it is
 * destroyed after them.
 */
#include "Common/SmartPtr.h"
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/Packet.h"
#include "JsonEncoding/TextPool.h"
#include "JsonEncoding/TextWriter.h"
#include "JsonEncodingUnitTest.h"
#include "JsonStreamDoubles.h"
#include "JsonTestSupport.h"
#include "ZERB/IPacket.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

using JsonEncoding::InternalException;
using JsonEncoding::Packet;
using jsontest::TakingStream;
using ZERB::AnyA;
using ZERB::AnyW;

namespace {

using PacketHolder = std::unique_ptr<Packet, ZERB::PacketDestroyer>;

// Core and connection are null, so these packets exercise only encoding. PacketHolder destroys
// through ZERB::PacketDestroyer, not through the default delete of unique_ptr.
PacketHolder makePacket(Packet::Direction direction, JsonEncoding::TextPool* pool = nullptr)
{
    return PacketHolder(new Packet(nullptr, nullptr, "UTF8", direction, false, pool));
}

// Field indexes are positions in such a list: insertIntSequence(0, ...) below writes its array
// under "is".
char const* sequenceNames[] = {"is", ""};

// A packet to be sent holding count integers, its text made.
PacketHolder written(JsonEncoding::TextPool& pool, std::size_t count)
{
    PacketHolder packet = makePacket(Packet::Out, &pool);
    ZERB::IPacketInserter& in = packet->getPacketInserter();
    in.enterScope(sequenceNames);
    in.insertIntSequence(0, std::vector<int>(count, 1234567));
    in.leaveScope();
    // finish() turns the tree into text without any stream, so callers can look at text() and
    // heldBytes() right away.
    packet->finish();
    return packet;
}

// A received packet holding text.
PacketHolder received(const std::string& text)
{
    PacketHolder packet = makePacket(Packet::In);
    // The text may come in without being judged: malformed input has to pass here quietly and fail
    // only when the extractor is asked for, since testReceivedTextsWithoutPayloadFail calls this
    // outside failure().
    packet->appendText(text.data(), text.size());
    return packet;
}

// The message of the InternalException that call raises, or "" when it raises nothing.
template <class Call>
std::string failure(Call call)
{
    // Another exception type is not caught, so it ends the test as an error instead of passing for
    // an expected message.
    try
    {
        call();
    }
    catch (const InternalException& e)
    {
        return e.what();
    }
    return "";
}

// Positions 0 ("s") to 23 ("rs") are the indexes that write() and read() pass. A new kind needs
// its name here at the same position as in both methods, and a place in operator== and
// otherValues(), or its loss goes unnoticed.
char const* kindNames[] = {"s",  "w",  "b",  "y",  "h",  "i",  "l",  "f",  "d",  "r",   "a",  "aw", "ss",
                           "ws", "bs", "ys", "hs", "is", "ls", "fs", "ds", "as", "aws", "rs", ""};

// One field of every kind, with values that show a wrong conversion.
struct AllJsonKinds
{
    // Holds two-byte and three-byte UTF-8 sequences. The letter e is spelled \x65 because a hex
    // escape swallows every hex digit that follows: a plain e would become part of \x9F.
    std::string s = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC";
    // The last character lies beyond 16 bits, so a conversion that cuts characters to 16 bits
    // changes it.
    std::wstring w = L"\u65e5\u672c \U0001F600";
    bool b = true;
    // Taken for a signed char, 255 would come back as -1.
    unsigned char y = 255;
    short h = -32768;
    int i = 2147483647;
    long l = std::numeric_limits<long>::min();
    float f = 124.456f;
    // The sum is 0.30000000000000004, not 0.3. It takes 17 significant digits in the text to read
    // back the same double; with 15 it would return as 0.3 and the exact comparison would fail.
    double d = 0.1 + 0.2;
    jsontest::FourNumbers r{7, -8, 9, -10};
    AnyA a = AnyA(3.23);
    AnyW aw = AnyW(L"\u00e4");
    std::vector<std::string> ss{"", "x"};
    std::vector<std::wstring> ws{L"\u20ac"};
    std::vector<bool> bs{true, false};
    std::vector<unsigned char> ys{0, 117, 23, 113, 255};
    std::vector<short> hs{-1, 2};
    std::vector<int> is{-3, 4};
    // Needs a 64-bit long. Passed through a 32-bit int, this value would become 0, as its low 32
    // bits are all clear.
    std::vector<long> ls{1L << 40};
    std::vector<float> fs{-654.2125f};
    std::vector<double> ds{2.33, -1e300};
    // The empty value stands between two filled ones, so dropping it on the way would shift the
    // last element and change the size.
    std::vector<AnyA> as{AnyA("App"), AnyA(), AnyA(true)};
    std::vector<AnyW> aws{AnyW(L"w")};
    std::vector<jsontest::FourNumbers> rs{{1, 2, 3, 4}, {5, 6, 7, 8}};

    void write(ZERB::IPacketInserter& in) const
    {
        in.enterScope(kindNames);
        in.insertString(0, s);
        in.insertString(1, w);
        in.insertBool(2, b);
        in.insertByte(3, y);
        in.insertShort(4, h);
        in.insertInt(5, i);
        in.insertLong(6, l);
        in.insertFloat(7, f);
        in.insertDouble(8, d);
        in.insertRecord(9, r);
        in.insertAny(10, a);
        in.insertAny(11, aw);
        in.insertStringSequence(12, ss);
        in.insertStringSequence(13, ws);
        in.insertBoolSequence(14, bs);
        in.insertByteSequence(15, ys);
        in.insertShortSequence(16, hs);
        in.insertIntSequence(17, is);
        in.insertLongSequence(18, ls);
        in.insertFloatSequence(19, fs);
        in.insertDoubleSequence(20, ds);
        in.insertAnySequence(21, as);
        in.insertAnySequence(22, aws);
        jsontest::insertRecords(in, 23, rs);
        in.leaveScope();
    }

    // Overwrites the fields in place, so the object's earlier values matter: a field that an
    // extract call left untouched would still match if the object began with the default values.
    // Callers that compare with those defaults start from otherValues().
    void read(ZERB::IPacketExtractor& ex)
    {
        ex.enterScope(kindNames);
        ex.extractString(0, s);
        ex.extractString(1, w);
        ex.extractBool(2, b);
        ex.extractByte(3, y);
        ex.extractShort(4, h);
        ex.extractInt(5, i);
        ex.extractLong(6, l);
        ex.extractFloat(7, f);
        ex.extractDouble(8, d);
        ex.extractRecord(9, r);
        ex.extractAny(10, a);
        ex.extractAny(11, aw);
        ex.extractStringSequence(12, ss);
        ex.extractStringSequence(13, ws);
        ex.extractBoolSequence(14, bs);
        ex.extractByteSequence(15, ys);
        ex.extractShortSequence(16, hs);
        ex.extractIntSequence(17, is);
        ex.extractLongSequence(18, ls);
        ex.extractFloatSequence(19, fs);
        ex.extractDoubleSequence(20, ds);
        ex.extractAnySequence(21, as);
        ex.extractAnySequence(22, aws);
        jsontest::extractRecords(ex, 23, rs);
        ex.leaveScope();
    }

    // Floating-point fields are compared exactly, without tolerance, so the text must carry enough
    // digits to restore the very same float and double.
    bool operator==(const AllJsonKinds& o) const
    {
        return s == o.s && w == o.w && b == o.b && y == o.y && h == o.h && i == o.i && l == o.l && f == o.f &&
               d == o.d && r == o.r && a == o.a && aw == o.aw && ss == o.ss && ws == o.ws && bs == o.bs && ys == o.ys &&
               hs == o.hs && is == o.is && ls == o.ls && fs == o.fs && ds == o.ds && as == o.as && aws == o.aws &&
               rs == o.rs;
    }
};

// Every field cleared or holding something else.
AllJsonKinds otherValues()
{
    // Starts out equal to the values that are sent, so each field has to be changed below; one
    // left out would compare equal even if it were never extracted.
    AllJsonKinds other;
    other.s = "old";
    other.w = L"old";
    other.b = false;
    other.y = 1;
    other.h = 1;
    other.i = 1;
    other.l = 1;
    other.f = 1;
    other.d = 1;
    other.r = jsontest::FourNumbers();
    other.a = AnyA();
    other.aw = AnyW();
    // A filled sequence shows whether extraction replaces or appends: appending would give "old",
    // "", "x" instead of "", "x".
    other.ss = {"old"};
    other.ws.clear();
    other.bs.clear();
    other.ys = {9};
    other.hs.clear();
    other.is.clear();
    other.ls.clear();
    other.fs.clear();
    other.ds.clear();
    other.as.clear();
    other.aws.clear();
    other.rs.clear();
    return other;
}

} // namespace

// A test method runs only if it is also listed with CPPUNIT_TEST; one that is merely defined
// compiles but is not executed.
class JsonPacketTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonPacketTest);
    CPPUNIT_TEST(testEveryKindTravelsThroughTheText);
    CPPUNIT_TEST(testCommitHandsOutEachByteOnceAndFreezesTheText);
    CPPUNIT_TEST(testFlipReadsWhatWasWritten);
    CPPUNIT_TEST(testDirectionsAreEnforced);
    CPPUNIT_TEST(testReceivedTextsWithoutPayloadFail);
    CPPUNIT_TEST(testNullPayloadReadsAsAbsent);
    CPPUNIT_TEST(testLargeTextsAreWrittenInKeptBuffers);
    CPPUNIT_TEST(testTextPoolBoundsWhatItKeepsAndHandsOut);
    CPPUNIT_TEST(testIntegerArraysAreWrittenWhole);
    CPPUNIT_TEST_SUITE_END();

public:
    // A packet with neither core nor connection: written, turned to text, read from that text.
    void testEveryKindTravelsThroughTheText()
    {
        const AllJsonKinds sent;
        PacketHolder out = makePacket(Packet::Out);
        CPPUNIT_ASSERT(!out->preferMethodId());
        CPPUNIT_ASSERT(out->getCore() == nullptr && out->getConnection() == nullptr);
        sent.write(out->getPacketInserter());
        out->commitToString();
        const std::string& text = out->text();
        // The first 12 characters are the wrapper that encloses the fields of the scope.
        CPPUNIT_ASSERT_EQUAL(std::string("{\"payload\":{"), text.substr(0, 12));
        CPPUNIT_ASSERT_EQUAL('\n', text.back());
        // find gives the first newline, and it must be the last character: the text holds exactly
        // one, as its end mark.
        CPPUNIT_ASSERT_EQUAL(text.size() - 1, text.find('\n'));

        PacketHolder in = received(text);
        AllJsonKinds read = otherValues();
        read.read(in->getPacketExtractor());
        CPPUNIT_ASSERT(read == sent);
        // Prepared once: the second call reads the same tree from the start of its scopes.
        AllJsonKinds again = otherValues();
        again.read(in->getPacketExtractor());
        CPPUNIT_ASSERT(again == sent);
    }

    void testCommitHandsOutEachByteOnceAndFreezesTheText()
    {
        PacketHolder out = makePacket(Packet::Out);
        ZERB::IPacketInserter& inserter = out->getPacketInserter();
        inserter.enterScope(jsontest::testNames);
        inserter.insertString(0, std::string(35, 'a'));

        // A stream that takes no bytes. commit() must report false each time and lose nothing, yet
        // the first call already fixes the text, which is why the integer inserted afterwards
        // under the same name does not replace the string.
        TakingStream none(0);
        CPPUNIT_ASSERT(!out->commit(&none));
        CPPUNIT_ASSERT(!out->commit(&none));
        CPPUNIT_ASSERT(none.taken.empty());

        // Written after the text was made: never reaches the wire.
        out->getPacketInserter().insertInt(0, 5);
        TakingStream tens(10);
        // The expected text has 59 bytes: 20 before the letters, 35 letters and 4 after. At ten
        // bytes a call that makes (59 + 9) / 10 = 6 calls, of which five return false and the
        // sixth, taking the last 9 bytes, returns true.
        int falses = 0;
        while (!out->commit(&tens))
            CPPUNIT_ASSERT(++falses < 100);
        const std::string expected = "{\"payload\":{\"Test\":\"" + std::string(35, 'a') + "\"}}\n";
        CPPUNIT_ASSERT_EQUAL(expected, tens.taken);
        CPPUNIT_ASSERT_EQUAL(int((expected.size() + 9) / 10), tens.calls);
        // Equal counts also show that one commit() makes one call on the stream and does not loop
        // until the stream refuses. The limit of 100 above keeps a commit that never completes
        // from hanging the test.
        CPPUNIT_ASSERT_EQUAL(tens.calls - 1, falses);
    }

    void testFlipReadsWhatWasWritten()
    {
        PacketHolder packet = makePacket(Packet::Out);
        const jsontest::FourNumbers numbers(1, 2, 3, 4);
        packet->getPacketInserter().enterScope(jsontest::testNames);
        packet->getPacketInserter().insertRecord(0, numbers);
        // Changes the packet from writing to reading with no commit in between. The inserter's
        // scope was never left, yet the extractor enters its own from the top.
        packet->flip();
        jsontest::FourNumbers read;
        packet->getPacketExtractor().enterScope(jsontest::testNames);
        packet->getPacketExtractor().extractRecord(0, read);
        CPPUNIT_ASSERT(read == numbers);
        // And back: writable again over the tree as it was.
        packet->flip();
        packet->getPacketInserter().enterScope(jsontest::testNames);
        // Index 0 is the name that held the record, so the integer replaces it; the expected text
        // shows no trace of the record.
        packet->getPacketInserter().insertInt(0, 6);
        packet->commitToString();
        CPPUNIT_ASSERT_EQUAL(std::string("{\"payload\":{\"Test\":6}}\n"), packet->text());
    }

    // Each forbidden accessor is tried twice, before and after the permitted one, because the
    // first permitted call prepares the packet and must not open the other direction.
    void testDirectionsAreEnforced()
    {
        PacketHolder in = received("{\"payload\":{}}");
        CPPUNIT_ASSERT_EQUAL(std::string("cannot insert on a received package"),
                             failure([&] { in->getPacketInserter(); }));
        in->getPacketExtractor();
        CPPUNIT_ASSERT_EQUAL(std::string("cannot insert on a received package"),
                             failure([&] { in->getPacketInserter(); }));

        PacketHolder out = makePacket(Packet::Out);
        CPPUNIT_ASSERT_EQUAL(std::string("cannot extract from a package that is to be sent"),
                             failure([&] { out->getPacketExtractor(); }));
        out->getPacketInserter();
        CPPUNIT_ASSERT_EQUAL(std::string("cannot extract from a package that is to be sent"),
                             failure([&] { out->getPacketExtractor(); }));
    }

    void testReceivedTextsWithoutPayloadFail()
    {
        // Two kinds of failure. Text that parses but has no object as payload, or no object at its
        // root, gives the payload message; text that ends early, is not JSON or is empty gives the
        // parse message. A null payload belongs to neither and is accepted, see
        // testNullPayloadReadsAsAbsent.
        const struct
        {
            const char* text;
            const char* message;
        } cases[] = {
            {"{}", "received a message without further payload"},
            {"{\"payload\":5}", "received a message without further payload"},
            {"{\"payload\":[]}", "received a message without further payload"},
            {"[1]", "received a message without further payload"},
            {"{\"payload\":{}", "json parse error"},
            {"not json", "json parse error"},
            {"", "json parse error"},
        };
        for (const auto& c : cases)
        {
            PacketHolder packet = received(c.text);
            // The same failure again: a failed preparation leaves the packet unprepared.
            for (int call = 0; call < 2; ++call)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.message),
                                             failure([&] { packet->getPacketExtractor(); }));
        }
    }

    // A large text is written in the memory the last one left, and keeps little more than its size
    // when queued; a small one leaves the pool alone.
    void testLargeTextsAreWrittenInKeptBuffers()
    {
        Common::SmartPtr<JsonEncoding::TextPool> pool(new JsonEncoding::TextPool);
        const std::size_t count = 60000; // "1234567," each: some 470 KB
        PacketHolder first = written(*pool, count);
        // Copied, because the packet that owns the text is destroyed before the comparison.
        const std::string expected = first->text();
        // Kept only as an address to compare with. It must not be read through once first is
        // reset, for the buffer then belongs to the pool.
        const char* memory = first->text().data();
        // The text has 480,021 bytes, so the packet may hold at most 960,042: room left over from
        // growing must not stay with a queued packet.
        CPPUNIT_ASSERT(first->heldBytes() <= 2 * first->text().size());
        first.reset();
        CPPUNIT_ASSERT(pool->retained() >= JsonEncoding::TextPool::minPooled);

        PacketHolder second = written(*pool, count);
        CPPUNIT_ASSERT(second->text() == expected);
        // The same address proves that the second text was built in the first one's buffer and
        // ended there, not in a fresh block of equal size.
        CPPUNIT_ASSERT(second->text().data() == memory);
        CPPUNIT_ASSERT(second->heldBytes() <= 2 * second->text().size());
        second.reset();
        // Measured while no large packet is alive, so that a later difference could only come from
        // the small one, either taking a buffer or giving one back.
        const std::size_t kept = pool->retained();

        PacketHolder small = written(*pool, 3);
        CPPUNIT_ASSERT_EQUAL(std::string("{\"payload\":{\"is\":[1234567,1234567,1234567]}}\n"), small->text());
        CPPUNIT_ASSERT(small->heldBytes() < JsonEncoding::TextPool::minPooled);
        CPPUNIT_ASSERT_EQUAL(kept, pool->retained());
        small.reset();
        CPPUNIT_ASSERT_EQUAL(kept, pool->retained());
    }

    // Only large buffers are kept, within the bound, the smallest dropped first; a growing text
    // takes the smallest that holds it, and trimming leaves at most twice the text's size, or four
    // times for a large text that stays in place.
    void testTextPoolBoundsWhatItKeepsAndHandsOut()
    {
        using JsonEncoding::TextPool;
        Common::SmartPtr<TextPool> pool(new TextPool);
        // Captures pool by reference, so after pool is assigned a new TextPool below, the same
        // lambda fills the new one.
        auto giveBuffer = [&](std::size_t capacity) {
            std::string buffer;
            // The checks on retained() count capacities to the byte, so they depend on reserve
            // giving a fresh string exactly the capacity asked for.
            buffer.reserve(capacity);
            pool->give(buffer);
            CPPUNIT_ASSERT(buffer.empty());
        };
        // One byte below the smallest and one above the largest accepted capacity: neither is
        // kept.
        giveBuffer(TextPool::minPooled - 1);
        giveBuffer(TextPool::maxPooled + 1);
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), pool->retained());
        for (int i = 0; i < 20; ++i)
            giveBuffer(1u << 20);
        // Twenty buffers of 1 MiB are offered and the total stops exactly at the bound. This
        // equality needs maxRetained to be a whole number of MiB and no more than 20.
        CPPUNIT_ASSERT_EQUAL(TextPool::maxRetained, pool->retained());
        // The pool is full, so room for this buffer comes from dropping 1 MiB ones. The total
        // returns to the bound exactly only while maxPooled is a whole number of MiB too.
        giveBuffer(TextPool::maxPooled);
        CPPUNIT_ASSERT_EQUAL(TextPool::maxRetained, pool->retained());
        std::string whole;
        pool->grow(whole, TextPool::maxPooled);
        CPPUNIT_ASSERT_EQUAL(TextPool::maxPooled, whole.capacity());
        // The total falls by the whole capacity, so the buffer came out of the pool and was not
        // allocated anew; it also shows that the largest one survived the dropping.
        CPPUNIT_ASSERT_EQUAL(TextPool::maxRetained - TextPool::maxPooled, pool->retained());

        pool = new TextPool;
        for (std::size_t capacity : {std::size_t(256) << 10, std::size_t(1) << 20, std::size_t(2) << 20})
            giveBuffer(capacity);
        std::string text(200u << 10, 'x');
        // Of 256 KiB, 1 MiB and 2 MiB, the first is too small for 300 KiB and the second is the
        // smallest that fits. A newly allocated string would most likely stay far below 1 MiB,
        // which the lower limit rules out.
        pool->grow(text, 300u << 10);
        CPPUNIT_ASSERT(text.capacity() >= (1u << 20) && text.capacity() < (2u << 20));
        CPPUNIT_ASSERT(text == std::string(200u << 10, 'x'));
        pool->grow(text, 1000); // within its room: nothing moves
        CPPUNIT_ASSERT(text.capacity() >= (1u << 20) && text.capacity() < (2u << 20));

        struct Case
        {
            std::size_t size;
            std::size_t capacity;
            std::size_t most; // the capacity trimming may leave
        };
        // With 1 MiB of capacity, 300 KiB of text is exceeded about 3.4 times and stays, while 200
        // KiB is exceeded about 5.1 times and moves to at most twice its size, 400 KiB.
        const Case cases[] = {
            {100, 1u << 20, 200},               // small: moved out of the large buffer
            {300u << 10, 1u << 20, 1u << 20},   // large, under four times: stays
            {200u << 10, 1u << 20, 400u << 10}, // large, over four times: moved
        };
        for (const Case& c : cases)
        {
            // A new pool for each case, so no buffer from an earlier case can influence the
            // result.
            Common::SmartPtr<TextPool> empty(new TextPool);
            std::string trimmed;
            trimmed.reserve(c.capacity);
            // Assigned after reserve, so that a short text sits in a large buffer; assigning does
            // not shrink the capacity.
            trimmed.assign(c.size, 'y');
            empty->trim(trimmed);
            CPPUNIT_ASSERT(trimmed == std::string(c.size, 'y'));
            CPPUNIT_ASSERT(trimmed.capacity() <= c.most);
        }
    }

    // An integer array is written whole, in the value library's digits, at every digit count and
    // sign, the extremes included; and across many chunks of the writer, where the room guessed
    // from narrow first elements is too small for the wide ones after them, with and without a pool.
    void testIntegerArraysAreWrittenWhole()
    {
        using JsonEncoding::TextPool;
        using JsonEncoding::TextWriter;
        Common::SmartPtr<TextPool> pool(new TextPool);
        // Generic so that short, int and long arrays each reach the writer in their own type,
        // while std::to_string supplies the digits to compare with.
        auto check = [&](const auto& values) {
            std::string expected = "{\"payload\":{\"Test\":[";
            for (std::size_t i = 0; i < values.size(); ++i)
                expected += (i > 0 ? "," : "") + std::to_string(values[i]);
            expected += "]}}\n";
            // The cast is needed because a bare nullptr and a TextPool* would give the list two
            // element types, and it would not compile.
            for (TextPool* writerPool : {static_cast<TextPool*>(nullptr), pool.get()})
            {
                TextWriter writer(writerPool);
                writer.begin();
                writer.member("Test");
                // Only the member and its elements are given here; the payload wrapper and the
                // final newline in expected are the writer's own.
                writer.appendIntegerArray(values.data(), values.size());
                writer.endMember();
                std::string text;
                writer.finish(text);
                CPPUNIT_ASSERT_EQUAL(expected, text);
            }
        };
        check(std::vector<int>());
        check(std::vector<int>{0});
        // The smallest long has no positive counterpart, so a writer that simply negates the value
        // before taking its digits would overflow.
        std::vector<long> longs{std::numeric_limits<long>::min(), std::numeric_limits<long>::max(), -1, 0};
        std::vector<int> ints{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
        long power = 1;
        for (int digits = 1; digits <= 19; ++digits)
        {
            // power is the smallest number with this many digits, so both sides of each change in
            // length are covered: for three digits, 99, 100, -100 and -99.
            for (long value : {power - 1, power, -power, 1 - power})
            {
                longs.push_back(value);
                if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
                    ints.push_back(static_cast<int>(value));
            }
            // Stops at 10^18, which has 19 digits; one more multiplication would overflow a 64-bit
            // long.
            if (digits < 19)
                power *= 10;
        }
        check(longs);
        check(ints);
        check(std::vector<short>{std::numeric_limits<short>::min(), std::numeric_limits<short>::max(), -9, 10});
        // The first 3,000 elements take 2 bytes each with their comma, the other 27,000 take 21. A
        // guess from the start gives about 60,000 bytes where some 573,000 are needed, so the
        // writer has to grow on the way.
        std::vector<long> narrowThenWide(3000, 7);
        narrowThenWide.resize(30000, std::numeric_limits<long>::min());
        check(narrowThenWide);
    }

    void testNullPayloadReadsAsAbsent()
    {
        PacketHolder packet = received("{\"payload\":null}\n");
        // Begins with the filled default values, so each field must be actively reset by its
        // extract call.
        AllJsonKinds read;
        read.read(packet->getPacketExtractor());
        // Reuses the cleared fields of otherValues() and empties those that hold a marker there.
        // An absent field thus reads as zero, false, an empty text or sequence, or a default
        // record.
        AllJsonKinds empty = otherValues();
        empty.s.clear();
        empty.w.clear();
        empty.y = empty.h = 0;
        empty.i = 0;
        empty.l = 0;
        empty.f = 0;
        empty.d = 0;
        empty.ss.clear();
        empty.ys.clear();
        CPPUNIT_ASSERT(read == empty);
    }
};

// The suite is registered when this function is called, not by the loading of the file.
void JsonEncoding::UnitTest::registerJsonPacketTest()
{
    selftest::registerSuite<JsonPacketTest>("JsonPacketTest");
}
