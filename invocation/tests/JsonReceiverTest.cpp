#include "Common/SmartPtr.h"
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/Packet.h"
#include "JsonEncoding/PacketReceiver.h"
#include "JsonEncoding/TextPool.h"
#include "JsonEncodingUnitTest.h"
#include "JsonStreamDoubles.h"
#include "ZERB/IPacket.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using JsonEncoding::PacketReceiver;
using jsontest::PieceStream;

namespace {

// A packet that completed during the read with this index, and its text.
using Cut = std::pair<int, std::string>;

std::string textOf(ZERB::IPacket* packet)
{
    ZERB::PacketPtr owned(packet);
    return dynamic_cast<JsonEncoding::Packet&>(*packet).text();
}

// One receiveData per piece of the stream, each followed by receiveNextPacket while packets come,
// as a connection drives its receiver.
std::vector<Cut> drive(PacketReceiver& receiver, PieceStream& stream, int maxReads = 1 << 23)
{
    std::vector<Cut> cuts;
    for (int read = 0; !stream.empty(); ++read)
    {
        CPPUNIT_ASSERT(read < maxReads);
        ZERB::IPacket* packet = nullptr;
        bool ok = receiver.receiveData(&stream, packet);
        while (ok)
        {
            cuts.emplace_back(read, textOf(packet));
            packet = nullptr;
            ok = receiver.receiveNextPacket(packet);
        }
        CPPUNIT_ASSERT(packet == nullptr);
    }
    return cuts;
}

Common::SmartPtr<PacketReceiver> makeReceiver(int bufferSize = 65536, size_t maxPacketSize = 64u << 20)
{
    return new PacketReceiver(nullptr, nullptr, "UTF8", bufferSize, maxPacketSize);
}

const std::string packet27 = "{ \"theString\": \"theValue\" }";

} // namespace

class JsonReceiverTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonReceiverTest);
    CPPUNIT_TEST(testPacketsAreCutWhereverTheReadsEnd);
    CPPUNIT_TEST(testLargePacketsInSmallReads);
    CPPUNIT_TEST(testRingBufferWrapsAndKeepsTheOrder);
    CPPUNIT_TEST(testBytesThatCountAreFoundAfterLongRuns);
    CPPUNIT_TEST(testPacketTextIsCapped);
    CPPUNIT_TEST(testLargeTextsGrowInKeptBuffers);
    CPPUNIT_TEST_SUITE_END();

public:
    void testPacketsAreCutWhereverTheReadsEnd()
    {
        const std::string escaped = "\\\"Quoted\\\"String\"";
        CPPUNIT_ASSERT_EQUAL(size_t(17), escaped.size());
        const std::string array58 = "[" + packet27 + ", " + packet27 + "]";
        CPPUNIT_ASSERT_EQUAL(size_t(58), array58.size());
        const struct
        {
            const char* what;
            std::vector<std::string> pieces;
            std::vector<Cut> cuts;
        } cases[] = {
            {"one read", {packet27}, {{0, packet27}}},
            {"13 + 14", {packet27.substr(0, 13), packet27.substr(13)}, {{1, packet27}}},
            {"bytes in front", {std::string("\n\0\0\b", 4) + packet27}, {{0, packet27}}},
            {"braces in strings", {"{ \"theString{\": \"{theValue\" }"}, {{0, "{ \"theString{\": \"{theValue\" }"}}},
            {"empty object", {"{}"}, {{0, "{}"}}},
            {"empty string", {"{ \"theString\": \"\"}"}, {{0, "{ \"theString\": \"\"}"}}},
            {"escapes in a string", {"{\"a\":\"", escaped, "}"}, {{2, "{\"a\":\"" + escaped + "}"}}},
            {"top-level array", {array58}, {{0, array58}}},
            {"two packets in one read", {packet27 + "\n{}\n"}, {{0, packet27}, {0, "{}"}}},
            {"stray closers before", {"}]{\"payload\":{}}"}, {{0, "{\"payload\":{}}"}}},
            {"quoted braces outside a value", {"\"{\"{}"}, {{0, "{}"}}},
            {"a read of 0 changes nothing", {"{\"a\":\"\\", "", "\"}\"}"}, {{2, "{\"a\":\"\\\"}\"}"}}},
            {"closers of the other kind inside", {"{]}[}]"}, {{0, "{]}"}, {0, "[}]"}}},
            {"nothing complete", {"  {\"a\":[1,"}, {}},
        };
        for (const auto& c : cases)
        {
            Common::SmartPtr<PacketReceiver> receiver = makeReceiver();
            PieceStream stream;
            for (const std::string& piece : c.pieces)
                stream.add(piece);
            CPPUNIT_ASSERT_MESSAGE(c.what, drive(*receiver, stream) == c.cuts);
        }
    }

    // Larger than the buffer, in 1-byte and 4 KiB reads: every byte lands once, in order.
    void testLargePacketsInSmallReads()
    {
        std::string big = "{\"payload\":{\"Test\":\"";
        for (size_t i = 0; big.size() < (1u << 20) - 3; ++i)
            big += static_cast<char>('a' + i % 26);
        big += "\"}}";
        for (size_t size : {size_t(1), size_t(4096)})
        {
            Common::SmartPtr<PacketReceiver> receiver = makeReceiver();
            PieceStream stream;
            stream.addCut(big + "\n" + big + "\n", size);
            const std::vector<Cut> cuts = drive(*receiver, stream);
            CPPUNIT_ASSERT_EQUAL(size_t(2), cuts.size());
            CPPUNIT_ASSERT(cuts[0].second == big);
            CPPUNIT_ASSERT(cuts[1].second == big);
            CPPUNIT_ASSERT_EQUAL(int((big.size() - 1) / size), cuts[0].first);
        }
    }

    // A 16-byte ring with reads that do not divide it: bytes after a packet wait in the buffer and
    // reads stop at its end.
    void testRingBufferWrapsAndKeepsTheOrder()
    {
        std::string stream_text;
        std::vector<std::string> expected;
        for (int i = 0; i < 200; ++i)
        {
            expected.push_back("{\"n\":" + std::to_string(i) + ",\"s\":\"}\\\"\"}");
            stream_text += expected.back() + (i % 3 ? "\n" : "");
        }
        Common::SmartPtr<PacketReceiver> receiver = makeReceiver(16);
        PieceStream stream;
        stream.addCut(stream_text, 7);
        std::vector<std::string> texts;
        for (const Cut& cut : drive(*receiver, stream))
            texts.push_back(cut.second);
        CPPUNIT_ASSERT(texts == expected);
    }

    // Long runs of bytes that change nothing, each followed by one that does, so that the byte
    // that counts falls at every place of a block the scanner passes over at once: in a string a
    // quote, an escaped quote, an escaped backslash or a brace; outside one a brace, a bracket or
    // a quote; between packets a quoted string holding braces, which is skipped.
    void testBytesThatCountAreFoundAfterLongRuns()
    {
        std::string streamText;
        std::vector<std::string> expected;
        for (std::size_t run = 0; run < 40; ++run)
        {
            const std::string plain(run, 'x');
            const std::string digits(run, '7');
            expected.push_back("{\"" + plain + "\":\"" + plain + "\\\"" + plain + "{" + plain + "\\\\\",\"b\":[" +
                               digits + "," + plain + "[" + digits + "]]," + plain + "\"" + plain + "}\":{" + plain +
                               "}" + plain + "}");
            streamText += plain + "\"{" + plain + "\"" + plain + "}" + expected.back() + plain;
        }
        for (std::size_t size : {std::size_t(1), std::size_t(13), std::size_t(4096)})
        {
            Common::SmartPtr<PacketReceiver> receiver = makeReceiver();
            PieceStream stream;
            stream.addCut(streamText, size);
            std::vector<std::string> texts;
            for (const Cut& cut : drive(*receiver, stream))
                texts.push_back(cut.second);
            CPPUNIT_ASSERT(texts == expected);
        }
    }

    // A large received text grows through the buffers the one before it left and ends in the same
    // buffer; once the reads have cut it every way the ring does, the same transfer again keeps
    // exactly what it found, a few times the text at most. A small one leaves the pool alone.
    void testLargeTextsGrowInKeptBuffers()
    {
        std::string big = "{\"payload\":{\"Test\":\"";
        for (size_t i = 0; big.size() < (600u << 10) - 3; ++i)
            big += static_cast<char>('a' + i % 26);
        big += "\"}}";
        Common::SmartPtr<JsonEncoding::TextPool> pool(new JsonEncoding::TextPool);
        Common::SmartPtr<PacketReceiver> receiver(
            new PacketReceiver(nullptr, nullptr, "UTF8", 65536, 64u << 20, false, pool.get()));
        const char* memory = nullptr;
        std::size_t kept = 0;
        for (int round = 0; round < 4; ++round)
        {
            PieceStream stream;
            stream.addCut(big + "\n", 65536);
            ZERB::PacketPtr packet;
            for (int read = 0; read < 64 && !stream.empty() && !packet; ++read)
            {
                ZERB::IPacket* cut = nullptr;
                if (receiver->receiveData(&stream, cut))
                    packet.reset(cut);
            }
            CPPUNIT_ASSERT(packet);
            const std::string& text = dynamic_cast<JsonEncoding::Packet&>(*packet).text();
            CPPUNIT_ASSERT(text == big);
            CPPUNIT_ASSERT(text.capacity() <= 2 * text.size());
            if (round > 0)
                CPPUNIT_ASSERT(text.data() == memory);
            memory = text.data();
            packet.reset();
            if (round > 1)
                CPPUNIT_ASSERT_EQUAL(kept, pool->retained());
            kept = pool->retained();
        }
        CPPUNIT_ASSERT(kept >= big.size() && kept <= 4 * big.size());
        PieceStream stream;
        stream.addCut(packet27, 65536);
        CPPUNIT_ASSERT(drive(*receiver, stream) == std::vector<Cut>{Cut(0, packet27)});
        CPPUNIT_ASSERT_EQUAL(kept, pool->retained());
    }

    void testPacketTextIsCapped()
    {
        const size_t cap = 100000;
        const std::string exact = "{\"a\":\"" + std::string(cap - 8, 'x') + "\"}";
        CPPUNIT_ASSERT_EQUAL(cap, exact.size());
        Common::SmartPtr<PacketReceiver> receiver = makeReceiver(4096, cap);
        PieceStream stream;
        stream.addCut(exact, 4096);
        const std::vector<Cut> cuts = drive(*receiver, stream);
        CPPUNIT_ASSERT(cuts.size() == 1 && cuts[0].second == exact);

        // One byte more, wherever the reads end.
        for (size_t size : {size_t(1), size_t(4096)})
        {
            receiver = makeReceiver(4096, cap);
            const std::string over = "{\"a\":\"" + std::string(cap - 7, 'x') + "\"}";
            PieceStream tooLong;
            tooLong.addCut("\n" + over, size);
            try
            {
                drive(*receiver, tooLong);
                CPPUNIT_FAIL("a packet over the cap was taken");
            }
            catch (const JsonEncoding::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("json packet exceeds 100000 bytes"), std::string(e.what()));
            }
        }
    }
};

void JsonEncoding::UnitTest::registerJsonReceiverTest()
{
    selftest::registerSuite<JsonReceiverTest>("JsonReceiverTest");
}
