// A string sequence written one element at a time gives the bytes of the same texts written as one
// vector, on every road of both encodings, and a count that does not match its elements is refused.
#include "BinaryTestSupport.h"
#include "JsonTestSupport.h"
#include "selftest/SuiteRegistry.h"

#include "JsonEncoding/Packet.h"
#include "ZERB/InvalidUseException.h"

#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Write = std::function<void(ZERB::IPacketInserter&)>;

char const* fieldNames[] = {"names", "before", "after", ""};

// What one road makes of write, as text to compare.
struct Road
{
    const char* name;
    std::function<std::string(const Write&, const char* charset)> bytes;
};

std::string jsonPacketText(const Write& write, const char* charset)
{
    std::unique_ptr<JsonEncoding::Packet, ZERB::PacketDestroyer> packet(
        new JsonEncoding::Packet(nullptr, nullptr, charset, JsonEncoding::Packet::Out));
    ZERB::IPacketInserter& inserter = packet->getPacketInserter();
    inserter.enterScope(jsontest::testNames);
    write(inserter);
    inserter.leaveScope();
    packet->commitToString();
    return packet->text();
}

const std::vector<Road>& roads()
{
    static const std::vector<Road> all{
        // Small buffers, so texts and counts cross from one pool buffer to the next.
        {"binary",
         [](const Write& write, const char* charset) {
             return binarytest::hex(binarytest::commitPacket(24, 0, write, charset));
         }},
        {"JSON text", jsonPacketText},
        {"JSON tree", [](const Write& write, const char* charset) { return jsontest::compact(write, charset); }},
    };
    return all;
}

// The texts between two other fields, under their own name table.
Write framed(const std::function<void(ZERB::IPacketInserter&)>& sequence)
{
    return [sequence](ZERB::IPacketInserter& inserter) {
        inserter.enterScope(fieldNames);
        inserter.insertInt(1, 7);
        sequence(inserter);
        inserter.insertInt(2, 8);
        inserter.leaveScope();
    };
}

Write whole(const std::vector<std::string>& texts)
{
    return framed([texts](ZERB::IPacketInserter& inserter) { inserter.insertStringSequence(0, texts); });
}

// Each element is a view into one buffer that holds the texts one after the other, with no NUL
// after any of them, as a writer gives them that keeps many texts in one buffer; an empty one is a
// view of nothing (no bytes to point at).
Write elementWise(const std::vector<std::string>& texts, unsigned long announced)
{
    return framed([texts, announced](ZERB::IPacketInserter& inserter) {
        std::string joined;
        for (const std::string& text : texts)
            joined += text;
        joined += '#';
        inserter.insertStringSequenceHeader(0, announced);
        std::size_t from = 0;
        for (const std::string& text : texts)
        {
            inserter.insertStringSequenceElem(text.empty() ? std::string_view()
                                                           : std::string_view(joined).substr(from, text.size()));
            from += text.size();
        }
    });
}

struct TextCase
{
    const char* name;
    const char* charset;
    std::vector<std::string> texts;
};

// Texts of every kind a writer treats apart.
const std::vector<TextCase>& textCases()
{
    static const std::vector<TextCase> cases{
        {"none", "UTF8", {}},
        {"empty texts", "UTF8", {"", "", ""}},
        {"one long text", "UTF8", {std::string(100, 'x')}},
        {"escapes and control characters", "UTF8", {"q\"b\\s/", "\n\t\x01\x1f", "", "\x7f"}},
        {"UTF-8 beyond ASCII",
         "UTF8",
         {"Gr\xc3\xbc\xc3\x9f"
          "e",
          "\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
        {"Latin-1 converted",
         "ISO-8859-1",
         {"Gr\xfc\xdf"
          "e",
          "", "\xe9t\xe9"}},
    };
    return cases;
}

// The packet's length on each road.
std::size_t packetLength(const Road& road, const Write& write, const char* charset)
{
    if (std::string(road.name) == "binary")
        return binarytest::commitPacket(24, 0, write, charset).size();
    return road.bytes(write, charset).size();
}

} // namespace

class StringSequenceElementsTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(StringSequenceElementsTest);
    CPPUNIT_TEST(testElementsGiveTheBytesOfTheWholeSequence);
    CPPUNIT_TEST(testACountThatDoesNotMatchIsRefused);
    CPPUNIT_TEST(testElementSizeIsWhatTheElementAdds);
    CPPUNIT_TEST_SUITE_END();

public:
    void testElementsGiveTheBytesOfTheWholeSequence()
    {
        for (const TextCase& c : textCases())
            for (const Road& road : roads())
            {
                const std::string label = std::string(c.name) + " on " + road.name;
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, road.bytes(whole(c.texts), c.charset),
                                             road.bytes(elementWise(c.texts, c.texts.size()), c.charset));
            }
    }

    // One element too many, or a new sequence while the last still expects elements, throws on every
    // road. A sequence left short reads in JSON as a record sequence left short: null elements, on
    // the text road as on the tree.
    void testACountThatDoesNotMatchIsRefused()
    {
        for (const Road& road : roads())
        {
            CPPUNIT_ASSERT_THROW_MESSAGE(road.name, road.bytes(elementWise({"a", "b", "c"}, 2), "UTF8"),
                                         ZERB::InvalidUseException);
            CPPUNIT_ASSERT_THROW_MESSAGE(road.name, road.bytes(elementWise({"a"}, 0), "UTF8"),
                                         ZERB::InvalidUseException);
            const Write twoHeaders = framed([](ZERB::IPacketInserter& inserter) {
                inserter.insertStringSequenceHeader(0, 2);
                inserter.insertStringSequenceElem("a");
                inserter.insertStringSequenceHeader(0, 1);
            });
            CPPUNIT_ASSERT_THROW_MESSAGE(road.name, road.bytes(twoHeaders, "UTF8"), ZERB::InvalidUseException);
        }
        const Write shortOne = [](ZERB::IPacketInserter& inserter) {
            inserter.insertStringSequenceHeader(0, 3);
            inserter.insertStringSequenceElem("a");
        };
        CPPUNIT_ASSERT_EQUAL(std::string("{\"payload\":{\"Test\":[\"a\",null,null]}}\n"),
                             jsonPacketText(shortOne, "UTF8"));
        CPPUNIT_ASSERT_EQUAL(std::string("{\"Test\":[\"a\",null,null]}"), jsontest::compact(shortOne, "UTF8"));
    }
    // What stringSequenceElemSize tells is what the element adds to its packet: exactly in binary,
    // the element and at most its separator in JSON, for texts of every kind, so a writer that cuts
    // a sequence by it keeps its packet within a size.
    void testElementSizeIsWhatTheElementAdds()
    {
        for (const TextCase& c : textCases())
            for (const Road& road : roads())
                for (std::size_t k = 0; k < c.texts.size(); ++k)
                {
                    const std::vector<std::string> before(c.texts.begin(), c.texts.begin() + static_cast<long>(k));
                    std::size_t told = 0;
                    // Measured as a view followed by another byte, not by a NUL.
                    const std::string followed = c.texts[k] + '#';
                    const Write withOneMore = framed([&](ZERB::IPacketInserter& inserter) {
                        inserter.insertStringSequenceHeader(0, k + 1);
                        for (const std::string& text : before)
                            inserter.insertStringSequenceElem(text);
                        told = inserter.stringSequenceElemSize(std::string_view(followed).substr(0, c.texts[k].size()));
                        inserter.insertStringSequenceElem(c.texts[k]);
                    });
                    const std::size_t after = packetLength(road, withOneMore, c.charset);
                    const std::size_t added = after - packetLength(road, elementWise(before, k), c.charset);
                    const std::string label = std::string(c.name) + " #" + std::to_string(k) + " on " + road.name;
                    if (std::string(road.name) == "binary")
                        CPPUNIT_ASSERT_EQUAL_MESSAGE(label, told, added);
                    else
                        CPPUNIT_ASSERT_MESSAGE(label + ": told " + std::to_string(told) + ", added " +
                                                   std::to_string(added),
                                               added <= told && added + 1 >= told);
                }
    }
};

SELFTEST_SUITE(StringSequenceElementsTest);
