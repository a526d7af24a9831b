// The JSON packets' own road: the text written straight from the values is the text of the tree the
// same writes build, and a received text is accepted, read and refused as the tree reader does.
#include "JsonEncodingUnitTest.h"
#include "JsonTestSupport.h"
#include "selftest/SuiteRegistry.h"

#include "JsonEncoding/Packet.h"
#include "JsonEncoding/PacketExtractor.h"
#include "JsonEncoding/PacketInserter.h"
#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/Tokenizer.h"
#include "Json/ValueToString.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using JsonEncoding::Packet;
using jsontest::printfRule;
using jsontest::Read;
using jsontest::Write;
using PacketHolder = std::unique_ptr<Packet, ZERB::PacketDestroyer>;

// Names out of byte order, an escaped one and one that sorts between the others.
char const* mixedNames[] = {"zeta", "Alpha", "mid", "a\"q", "Test", "mi", ""};

// The holder owns the packet and gives it up through ZERB::PacketDestroyer instead of the default
// deleter. References taken from the packet, such as its inserter or extractor, are used in this
// file while the holder is still in scope.
PacketHolder makePacket(Packet::Direction direction, const char* charset = "UTF8")
{
    return PacketHolder(new Packet(nullptr, nullptr, charset, direction));
}

// The text the tree of write gives, as a packet wrote it before it wrote its text itself.
std::string treeText(const Write& write, const char* charset)
{
    Json::Value document(Json::typeObject);
    // The write runs against an inserter of the tree, inside the same mixedNames scope that
    // packetText opens, so an index means the same member on both roads: 4 is "Test", 6 is the
    // empty name.
    document["payload"] = jsontest::tree(
        [&](ZERB::IPacketInserter& inserter) {
            inserter.enterScope(mixedNames);
            write(inserter);
            inserter.leaveScope();
        },
        charset);
    // A packet's text ends in one newline after the closing brace, as the expected text in
    // testDoublesAreWrittenByThePrintfRule also spells out, so it is added here before the two are
    // compared.
    return Json::FastWriter().write(document) + "\n";
}

std::string packetText(const Write& write, const char* charset)
{
    // The local holder keeps the packet alive while its inserter is in use. The text is returned
    // by value, so the result does not depend on the packet once this function is left.
    PacketHolder packet = makePacket(Packet::Out, charset);
    ZERB::IPacketInserter& inserter = packet->getPacketInserter();
    // This outer scope leaves no trace in the text by itself: a member written at index 4 of the
    // inner scope comes out directly under "payload". The inner scope is the one whose names
    // count.
    inserter.enterScope(jsontest::testNames);
    inserter.enterScope(mixedNames);
    write(inserter);
    // Both scopes are left in reverse order before commitToString, and the text is asked for after
    // that. A write that leaves a record sequence short reaches this point with elements still
    // outstanding, which the last case of testWrittenTextIsTheTreeText relies on.
    inserter.leaveScope();
    inserter.leaveScope();
    packet->commitToString();
    return packet->text();
}

// NaN has to stay last, because the "special doubles" case takes special.back() to write a lone
// NaN as a scalar. New values belong in front of it.
std::vector<double> specialDoubles()
{
    // clang-format off
    return {0.0, -0.0, 0.1, 2.33, 1e15, 1e16, 1e300, -1e-300, 5e-324, DBL_MAX, -DBL_MAX, 1.0 / 3,
            1233434.434556, -634543543.2134542, std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), std::nan("")};
    // clang-format on
}

// Every field kind read under the name, as a line of text: the values, or the failure's message.
std::string transcript(const std::function<void(const Read&)>& reading, const char* name)
{
    std::string out;
    const int field = 0;
    // Field index 0 stands for the name under test, so the same lambdas below can look up a
    // different member in every run of transcript.
    char const* names[] = {name, ""};
    // Runs one read and adds "kind=result " to the line. The reading callback is called anew per
    // kind and hands over a fresh extractor, so a failed read cannot disturb the next one, and the
    // scope need not be left again. The kind is added before the read and the value after it has
    // returned, so a failure shows as "int=!message " with no half-read value in front.
    auto step = [&](const char* kind, const std::function<std::string(ZERB::IPacketExtractor&)>& read) {
        out += kind;
        out += '=';
        try
        {
            reading([&](ZERB::IPacketExtractor& extractor) {
                extractor.enterScope(names);
                out += read(extractor);
            });
        }
        catch (const std::exception& e)
        {
            out += std::string("!") + e.what();
        }
        out += ' ';
    };
    // The %a form shows a double exactly, in hexadecimal: 1.5 gives 0x1.8p+0, and -0.0 keeps its
    // sign as -0x0p+0. Two results that differ in the last bit therefore give different
    // transcripts, which a rounded decimal could hide. A float passed here is widened first, which
    // loses nothing.
    auto number = [](double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%a", value);
        return std::string(text);
    };
    // clang-format off
    step("string", [&](ZERB::IPacketExtractor& x) { std::string v; x.extractString(field, v); return v; });
    // The transcript is narrow text, so the wide string goes in as its length in wchar_t units.
    step("wide", [&](ZERB::IPacketExtractor& x) { std::wstring v; x.extractString(field, v); return std::to_string(v.size()); });
    // The scalar variables start from a fixed value, so a read that returned without storing
    // anything would still give a defined text that can be compared.
    step("bool", [&](ZERB::IPacketExtractor& x) { bool v = false; x.extractBool(field, v); return std::to_string(v); });
    // std::to_string promotes the unsigned char to int, so byte 117 is shown as "117" and not as
    // the letter with that code.
    step("byte", [&](ZERB::IPacketExtractor& x) { unsigned char v = 0; x.extractByte(field, v); return std::to_string(v); });
    step("short", [&](ZERB::IPacketExtractor& x) { short v = 0; x.extractShort(field, v); return std::to_string(v); });
    step("int", [&](ZERB::IPacketExtractor& x) { int v = 0; x.extractInt(field, v); return std::to_string(v); });
    step("long", [&](ZERB::IPacketExtractor& x) { long v = 0; x.extractLong(field, v); return std::to_string(v); });
    step("float", [&](ZERB::IPacketExtractor& x) { float v = 0; x.extractFloat(field, v); return number(v); });
    step("double", [&](ZERB::IPacketExtractor& x) { double v = 0; x.extractDouble(field, v); return number(v); });
    // clang-format on
    step("strings", [&](ZERB::IPacketExtractor& x) {
        std::vector<std::string> v;
        x.extractStringSequence(field, v);
        std::string all;
        // The mark goes after each string, not between them, so empty elements stay visible: a
        // list of "a" and "" gives "a||", a list of "a" alone gives "a|".
        for (const std::string& s : v)
            all += s + '|';
        return all;
    });
    step("bools", [&](ZERB::IPacketExtractor& x) {
        std::vector<bool> v;
        x.extractBoolSequence(field, v);
        std::string all;
        for (bool b : v)
            all += b ? '1' : '0';
        return all;
    });
    step("bytes", [&](ZERB::IPacketExtractor& x) {
        std::vector<unsigned char> v;
        x.extractByteSequence(field, v);
        // The bytes go in raw, one character per byte and with no separator. A zero byte stays in
        // the string, since it is built from iterators and not from a C string.
        return std::string(v.begin(), v.end());
    });
    step("longs", [&](ZERB::IPacketExtractor& x) {
        std::vector<long> v;
        x.extractLongSequence(field, v);
        std::string all;
        for (long l : v)
            all += std::to_string(l) + ',';
        return all;
    });
    step("shorts", [&](ZERB::IPacketExtractor& x) {
        std::vector<short> v;
        x.extractShortSequence(field, v);
        std::string all;
        for (short s : v)
            all += std::to_string(s) + ',';
        return all;
    });
    step("ints", [&](ZERB::IPacketExtractor& x) {
        std::vector<int> v;
        x.extractIntSequence(field, v);
        std::string all;
        for (int i : v)
            all += std::to_string(i) + ',';
        return all;
    });
    step("doubles", [&](ZERB::IPacketExtractor& x) {
        std::vector<double> v;
        x.extractDoubleSequence(field, v);
        std::string all;
        for (double d : v)
            all += number(d) + ',';
        return all;
    });
    step("floats", [&](ZERB::IPacketExtractor& x) {
        std::vector<float> v;
        x.extractFloatSequence(field, v);
        std::string all;
        for (float f : v)
            all += number(f) + ',';
        return all;
    });
    step("any", [&](ZERB::IPacketExtractor& x) {
        ZERB::AnyA v;
        x.extractAny(field, v);
        // An Any has no text of its own here, so it is turned back into a JSON value by an
        // inserter that serves for nothing else, and that value is written out. Type and content
        // are thus compared at once, nested values included.
        JsonEncoding::PacketInserter inserter(nullptr);
        inserter.init("UTF8");
        Json::Value written;
        inserter.any2Json(v, written);
        return Json::FastWriter().write(written);
    });
    step("anys", [&](ZERB::IPacketExtractor& x) {
        std::vector<ZERB::AnyW> v;
        x.extractAnySequence(field, v);
        return std::to_string(v.size());
    });
    step("record", [&](ZERB::IPacketExtractor& x) {
        jsontest::Holder v;
        x.extractRecord(field, v);
        // Three probes stand for the whole record: how many items were read, one number out of the
        // nested record, and the field that follows it. The last shows that reading goes on
        // correctly behind the nested parts.
        return std::to_string(v.items.size()) + ':' + std::to_string(v.inner.lVal) + ':' + std::to_string(v.after);
    });
    step("records", [&](ZERB::IPacketExtractor& x) {
        std::vector<jsontest::FourNumbers> v;
        jsontest::extractRecords(x, field, v);
        std::string all;
        for (const jsontest::FourNumbers& r : v)
            all += std::to_string(r.byteVal) + '/' + std::to_string(r.intVal) + ',';
        return all;
    });
    return out;
}

// How a received packet ends: refused with its message, or the transcript of every read.
std::string receivedByText(const std::string& text, const char* name)
{
    try
    {
        // The probe separates a packet that is refused as a whole from one whose single fields
        // fail. Without it, a refusal would turn up as a "!" failure in the transcript's kinds,
        // and could not equal the single "refused: " line that receivedByTree returns.
        PacketHolder probe = makePacket(Packet::In);
        probe->appendText(text.data(), text.size());
        // Called for its exceptions alone; the extractor it returns is dropped and the probe goes
        // away with the block.
        probe->getPacketExtractor();
    }
    catch (const std::exception& e)
    {
        return std::string("refused: ") + e.what();
    }
    return transcript(
        [&](const Read& read) {
            // Each read gets its own packet filled from the same text, so no position or state
            // left by an earlier read plays a part. The packet lives until the read has returned,
            // as long as the extractor is needed.
            PacketHolder packet = makePacket(Packet::In);
            packet->appendText(text.data(), text.size());
            read(packet->getPacketExtractor());
        },
        name);
}

// The same through the tree the reader builds, as packets read before.
std::string receivedByTree(const std::string& text, const char* name)
{
    Json::Value document;
    // These refusal texts have to match the messages of the packet's exceptions word for word,
    // because the test compares whole strings. If a message is reworded in the packet, it has to
    // be changed here too.
    if (!Json::Reader().parse(text.data(), text.data() + text.size(), document, true))
        return "refused: json parse error";
    // The order of the checks matters. Only an object is asked for its members, and isMember comes
    // before operator[], which on a non-const value would create a missing member as null. A null
    // payload is accepted, so without isMember the text {} would pass just like {"payload":null}.
    if (document.type() != Json::typeObject || !document.isMember("payload") ||
        (document["payload"].type() != Json::typeObject && document["payload"].type() != Json::typeNull))
        return "refused: received a message without further payload";
    // The extractor is given the address of this copy, so the copy must outlive the transcript
    // call below, which it does as a local of this function. Being const, it also cannot gain
    // members while it is looked up.
    const Json::Value payload = document["payload"];
    return transcript(
        [&](const Read& read) {
            JsonEncoding::PacketExtractor extractor(nullptr);
            extractor.init("UTF8");
            extractor.setCurrent(&payload);
            read(extractor);
        },
        name);
}

// Doubles at the edges of every way a double is written: each value with its neighbours one unit
// in the last place away, both signs. Powers of ten and of two (the shortest digits may stand a
// decade above the value, the unit halves below a power of two), the ends of the exact integer
// road (about 1e-21, 2^53), where the fixed form turns into the exponent form (1e-5, 1e16, 1e17),
// ties of the 16th and 17th digit, subnormals and the largest values.
std::vector<double> doublesAtEveryEdge()
{
    // Some of these literals lie between two doubles and are there for the value they round to:
    // 9007199254740993.0 has no double of its own and becomes 9007199254740992, which is 2^53.
    // Every edge in the list is zero or positive, as the negative side is added further down.
    std::vector<double> edges{0.0,
                              1.0 / 3,
                              2.0 / 3,
                              0.1,
                              0.3,
                              123456789012345.6,
                              1234567890123456.7,
                              4503599627370496.5,
                              9007199254740991.0,
                              9007199254740993.0,
                              0.000123456789012345678,
                              99999.999999999995,
                              9.9999999999999995e-5,
                              DBL_MIN,
                              DBL_MAX,
                              DBL_TRUE_MIN,
                              DBL_EPSILON};
    // The lowest powers, 1e-325 and 1e-324, lie below half of the smallest subnormal and come out
    // as 0. 1e-323 is the first one that survives, as a subnormal.
    for (int power = -325; power <= 308; ++power)
        edges.push_back(std::pow(10.0, power));
    // The conditional picks the step: 7 below -1000 and above 40, otherwise 1. The powers run
    // -1074, -1067 and so on to -1004, then -997, each one up to 41, and from there 48, 55 and on
    // to 1021. Starting at -1074 brings in the smallest subnormal.
    for (int power = -1074; power <= 1023; power += power < -1000 || power > 40 ? 7 : 1)
        edges.push_back(std::ldexp(1.0, power));
    // x.5 and x5 in the 16th and 17th digit: ties where the value is exact.
    for (double tie : {0.5, 2.5, 1.25, 12345678901234.5, 123456789012345.5, 1234567890123456.5, 4503599627370497.5})
        edges.push_back(tie);
    std::vector<double> table;
    // For each edge: the next double towards zero, the edge itself, and the next one upwards.
    // Above DBL_MAX the neighbour is infinity, which the finite check drops. For the edge 0.0 the
    // first two are both zero, and the sign added below turns them into -0.0 as well.
    for (double edge : edges)
        for (double value : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, HUGE_VAL)})
            if (std::isfinite(value))
            {
                table.push_back(value);
                table.push_back(-value);
            }
    return table;
}

// An integer of digits digits (1 to 20), drawn from bits, as text.
std::string integerOfWidth(std::uint64_t bits, int digits)
{
    // The first digit is 1 to 9, so there is no leading zero and the width is exact. For example,
    // bits 10 with 3 digits gives "210": 10 % 9 is 1, one above '1' is '2'; 10 >> 3 is 1; 10 >> 6
    // is 0.
    std::string text(1, static_cast<char>('1' + bits % 9));
    // Each further digit looks three bits higher. With 20 digits the largest shift is 57, which
    // stays inside the 64 bits; from 23 digits on the shift would reach past the word and be
    // undefined.
    for (int i = 1; i < digits; ++i)
        text += static_cast<char>('0' + (bits >> (i * 3)) % 10);
    return text;
}

// Long arrays of integers written compactly, as large sequences arrive, in texts that cut them a
// block at a time: every width up to one beyond a long, at every place of a block, most of them
// broken once somewhere by what is not an element written so (a sign, a blank, an empty element,
// a number of another form, a comment, another kind of value) or ended early; some start right
// after the text's start.
std::vector<std::string> longIntegerArrays()
{
    // One entry is chosen per round. The empty strings stand for rounds in which the array is left
    // as it is, so unbroken arrays are among the texts too.
    const char* breaks[] = {"",     "-7",  " 7", "7 ",  "",   "1.5",   "\"7\"",  "/* c */7",   "1-2", "[7]",
                            "null", "1e3", "-",  "007", "-0", "70000", "-70000", "3000000000", "\n7"};
    std::mt19937_64 random(74);
    std::vector<std::string> texts;
    for (int round = 0; round < 120; ++round)
    {
        // The width limit runs from 1 to 20 digits and then starts over, while the breaks repeat
        // after 19 rounds. As 19 and 20 share no factor, no pair of width and break comes twice
        // within the 120 rounds. A change in the number of breaks can upset this.
        const int widest = round % 20 + 1;
        const std::size_t count = 40 + random() % 200;
        // The position may equal count, which no element has; such an array stays unbroken as
        // well, even when a break was chosen.
        const std::size_t broken = random() % (count + 1);
        const char* breaking = breaks[round % (sizeof(breaks) / sizeof(breaks[0]))];
        std::string elements;
        for (std::size_t i = 0; i < count; ++i)
        {
            // The break replaces one element. An empty break falls through to an ordinary integer,
            // since an empty element is brought in separately below.
            if (i == broken && *breaking)
                elements += breaking;
            else
                elements += integerOfWidth(random(), 1 + static_cast<int>(random() % widest));
            elements += ',';
        }
        // The loop leaves a comma behind the last element, and the closing bracket takes its
        // place. There are at least 40 elements, so the string is not empty here.
        elements.back() = ']';
        // The position is below the size, so the comma lands before the closing bracket at the
        // latest. What it does depends on where it falls: at the start or beside another comma it
        // makes an empty element, before the bracket a trailing comma, and inside a number it cuts
        // that number in two and the array stays well formed.
        if (round % 7 == 3)
            elements.insert(random() % elements.size(), ",");
        // Takes off the bracket and up to 19 more characters, so the array breaks off in the
        // middle of a number or after a comma. With 40 or more elements, each with its comma,
        // there are at least 80 characters, so the size cannot drop below zero.
        if (round % 11 == 5)
            elements.resize(elements.size() - 1 - random() % 20);
        texts.push_back("{\"payload\":{\"Test\":[" + elements + "}}");
        // Here the array is the whole text, with nothing in front of its bracket. It is no object
        // and so both roads have to refuse it, but with different words depending on whether the
        // array itself could be parsed.
        if (round % 10 == 0)
            texts.push_back("[" + elements);
    }
    return texts;
}

// A packet whose field holds arrays nested depth deep.
std::string packetNesting(int depth)
{
    // The two objects around the arrays count as levels as well, so depths 509, 510 and 511 open
    // 511, 512 and 513 levels in all. Depth 0 would leave "Test" without a value.
    return "{\"payload\":{\"Test\":" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}}";
}

} // namespace

// Compares two roads instead of holding expected results for most inputs, so a new case usually
// needs just a new write or a new text. The fixture has no members: each test builds its own data,
// and the tests can run in any order.
class JsonTextRoadTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonTextRoadTest);
    CPPUNIT_TEST(testWrittenTextIsTheTreeText);
    CPPUNIT_TEST(testReceivedTextReadsAsTheTree);
    CPPUNIT_TEST(testDoublesAreWrittenByThePrintfRule);
    CPPUNIT_TEST(testNumbersReadAsTheFullConversion);
    CPPUNIT_TEST_SUITE_END();

public:
    // Every field kind, empty, large, special numbers, escapes, records nested and out of order.
    void testWrittenTextIsTheTreeText()
    {
        // The seed is fixed, so a failure seen once comes back when the same program is run again.
        std::mt19937_64 random(57);
        std::vector<double> doubles;
        std::vector<float> floats;
        std::vector<long> longs;
        std::vector<unsigned char> bytes;
        std::vector<std::string> texts;
        for (int i = 0; i < 4000; ++i)
        {
            const std::uint64_t bits = random();
            double d;
            // Copying the bits makes a double out of any pattern, so subnormals, infinities and
            // NaNs turn up among the ordinary values.
            std::memcpy(&d, &bits, sizeof d);
            doubles.push_back(d);
            floats.push_back(static_cast<float>(d));
            longs.push_back(static_cast<long>(bits));
            bytes.push_back(static_cast<unsigned char>(bits));
            // The first character runs over the 7-bit codes, among them zero, control characters,
            // the quote and the backslash. Building it with a count of 1 keeps a zero character in
            // the string. The two-byte UTF-8 letter behind it makes the charset matter.
            if (i < 300)
                texts.push_back(std::string(1, static_cast<char>(bits % 128)) + "x\xC3\xA9");
        }
        const std::vector<double> special = specialDoubles();
        std::vector<float> specialFloats;
        for (double d : special)
            specialFloats.push_back(static_cast<float>(d));
        // The blank before "end" is needed: a hexadecimal escape takes as many hex digits as
        // follow, and the e would otherwise become part of \xA9.
        const std::string escapes = "\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 end";
        jsontest::Holder holder;
        holder.items = {jsontest::FourNumbers(117, 12345, 1244545235, 1244554344523234345),
                        jsontest::FourNumbers(23, 6543, -332343421, -1223454344523234345)};
        holder.inner = jsontest::FourNumbers(1, 2, 3, 4);
        holder.after = -5;
        const jsontest::NoFields none;
        ZERB::AnyA anyText;
        anyText = std::string("App");
        ZERB::AnyA anyDouble;
        anyDouble = 3.23;
        // The empty Any stands between two filled ones, so its place in the sequence has to be
        // kept by both roads.
        const std::vector<ZERB::AnyA> anys{anyText, ZERB::AnyA(), anyDouble};

        // A write is run several times, for the tree and for the packet and again per charset, so
        // it must give the same calls every time. The lambdas refer to the locals above, which is
        // sound because those are declared before the cases and outlive them.
        const std::vector<std::pair<const char*, Write>> cases{
            {"nothing", [](ZERB::IPacketInserter&) {}},
            {"scalars out of order",
             [](ZERB::IPacketInserter& in) {
                 // Index order is not name order: sorted by bytes, the names come as the empty
                 // one, Alpha, Test, a"q, mi, mid, zeta, which are the indexes 6, 1, 4, 3, 5, 2,
                 // 0. The packet gets its members in the order 0 to 6 and still has to end with
                 // the member order of the tree.
                 in.insertInt(0, 1244545235);
                 in.insertBool(1, true);
                 in.insertByte(2, 117);
                 in.insertShort(3, -23345);
                 in.insertLong(4, -1223454344523234345);
                 in.insertFloat(5, 124.456f);
                 in.insertDouble(6, 2.33);
             }},
            {"written again",
             [](ZERB::IPacketInserter& in) {
                 // Indexes 2 and 0 are written twice, with another one in between, and 2 changes
                 // from a number to a string. The packet text has to settle a repeated member the
                 // way the tree does.
                 in.insertInt(2, 1);
                 in.insertInt(0, 2);
                 in.insertString(2, std::string("second"));
                 in.insertInt(0, 3);
                 in.insertBool(5, false);
             }},
            {"special doubles",
             [&](ZERB::IPacketInserter& in) {
                 in.insertDoubleSequence(4, special);
                 in.insertFloatSequence(1, specialFloats);
                 in.insertDouble(0, special.back());
             }},
            {"escapes",
             [&](ZERB::IPacketInserter& in) {
                 in.insertString(4, escapes);
                 // The length is given because the text holds a zero character, at which a string
                 // made from the bare literal would end after "a".
                 in.insertString(3, std::string("a\0b", 3));
                 // The umlaut and the sharp s exist in ISO-8859-1, the last character does not and
                 // also lies beyond the 16-bit range. As the case runs in both charsets, both
                 // roads must agree on characters the charset cannot hold.
                 in.insertString(1, std::wstring(L"Gr\u00fc\u00dfe \U0001F600"));
                 in.insertStringSequence(0, std::vector<std::string>{escapes, "", "App"});
                 in.insertStringSequence(2, std::vector<std::wstring>{L"\u20ac", L""});
             }},
            {"empty sequences",
             [](ZERB::IPacketInserter& in) {
                 in.insertBoolSequence(0, {});
                 in.insertByteSequence(1, {});
                 in.insertShortSequence(2, {});
                 in.insertIntSequence(3, {});
                 in.insertLongSequence(4, {});
                 in.insertFloatSequence(5, {});
                 in.insertDoubleSequence(6, {});
                 // Indexes 0 to 2 are written a second time, now as empty sequences of other
                 // kinds. The types are spelled out because the insert functions have overloads
                 // between which bare braces could not choose.
                 in.insertStringSequence(0, std::vector<std::string>{});
                 in.insertAnySequence(1, std::vector<ZERB::AnyW>{});
                 // A count of 0 means that no element call follows, so the sequence has to be
                 // complete with the header alone.
                 in.insertRecordSequenceHeader(2, 0);
             }},
            {"large sequences",
             [&](ZERB::IPacketInserter& in) {
                 in.insertDoubleSequence(0, doubles);
                 in.insertFloatSequence(1, floats);
                 in.insertLongSequence(2, longs);
                 in.insertByteSequence(3, bytes);
                 in.insertStringSequence(4, texts);
                 in.insertBoolSequence(5, std::vector<bool>{true, false, true});
                 in.insertIntSequence(6, {1244545235, -332343421, 175475235});
                 // The same index as the line above: a whole sequence is replaced by one of
                 // another type, not just a scalar.
                 in.insertShortSequence(6, {12345, 6543, -23345});
             }},
            {"integers of every width",
             [&](ZERB::IPacketInserter& in) {
                 std::vector<long> longs;
                 std::vector<int> ints;
                 std::vector<short> shorts;
                 // The generator has to be created inside the lambda. It then starts from the same
                 // seed in every run, and the tree and the packet receive the same integers; one
                 // generator shared between the runs would give them different ones.
                 std::mt19937_64 widths(19);
                 for (int digits = 1; digits <= 18; ++digits)
                     for (int i = 0; i < 40; ++i)
                     {
                         // At most 18 digits keep std::stol within a 64-bit long, as not every
                         // 19-digit number fits. Every second value is negated.
                         const long value = std::stol(integerOfWidth(widths(), digits)) * (i % 2 ? -1 : 1);
                         longs.push_back(value);
                         // Nine digits reach 999999999 at most, below the largest int; in the same
                         // way four digits reach 9999, below the largest short.
                         if (digits <= 9)
                             ints.push_back(static_cast<int>(value));
                         if (digits <= 4)
                             shorts.push_back(static_cast<short>(value));
                     }
                 long power = 1;
                 // Goes through the places where the width changes. For power 10 the values are 9,
                 // 10, 11 and 99, for the first power, 1, they are 0, 1, 2 and 9. The largest is
                 // 10^18 - 1, and the final multiplication gives 10^18, both within a long.
                 for (int digits = 1; digits <= 18; ++digits, power *= 10)
                     for (long value : {power - 1, power, power + 1, 10 * power - 1})
                     {
                         longs.insert(longs.end(), {value, -value});
                         // Keeps to the values an int can hold: of those around 10^9, the three
                         // next to the power go in and 9999999999 does not.
                         if (value <= std::numeric_limits<int>::max())
                             ints.insert(ints.end(), {static_cast<int>(value), -static_cast<int>(value)});
                     }
                 in.insertLongSequence(0, longs);
                 in.insertIntSequence(1, ints);
                 in.insertShortSequence(2, shorts);
             }},
            {"integers at their ends",
             [&](ZERB::IPacketInserter& in) {
                 // The smallest int has no positive counterpart, so a writer that simply negated
                 // it would overflow; the same goes for the smallest long below. 99999999 and
                 // 100000000 stand on both sides of the step from 8 to 9 digits.
                 in.insertIntSequence(0, {0, -1, 1, 9, 10, -10, 99999999, 100000000, std::numeric_limits<int>::min(),
                                          std::numeric_limits<int>::max()});
                 in.insertShortSequence(1, {0, std::numeric_limits<short>::min(), std::numeric_limits<short>::max()});
                 in.insertLongSequence(2, {0, -1, std::numeric_limits<long>::min(), std::numeric_limits<long>::max()});
                 in.insertIntSequence(3, {7});
             }},
            {"records nested and out of order",
             [&](ZERB::IPacketInserter& in) {
                 in.insertRecord(4, holder);
                 in.insertRecord(1, none);
                 in.insertRecord(0, holder.inner);
                 // The header announces 3 elements and exactly three element calls follow, with no
                 // other write between them. The record without fields stands in the middle,
                 // between two with nested content.
                 in.insertRecordSequenceHeader(2, 3);
                 in.insertRecordSequenceElem(holder);
                 in.insertRecordSequenceElem(none);
                 in.insertRecordSequenceElem(holder);
                 in.insertInt(3, 7);
                 // Index 0 already holds a flat record. Here a nested one is written over it,
                 // after other members have been written in the meantime.
                 in.insertRecord(0, holder);
             }},
            {"Any values",
             [&](ZERB::IPacketInserter& in) {
                 in.insertAny(0, anyDouble);
                 in.insertAny(1, ZERB::AnyA());
                 in.insertAnySequence(2, anys);
             }},
            {"unfinished record sequence",
             [&](ZERB::IPacketInserter& in) {
                 in.insertInt(0, 1);
                 // Three elements are announced and one is written, after which the scopes are
                 // left. The packet has to close its text on its own and give what the tree holds
                 // at that point.
                 in.insertRecordSequenceHeader(1, 3);
                 in.insertRecordSequenceElem(holder.inner);
             }},
        };
        for (const char* charset : {"UTF8", "ISO-8859-1"})
            for (const auto& [name, write] : cases)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(name) + " in " + charset, treeText(write, charset),
                                             packetText(write, charset));
    }

    // Accepted and refused alike, every field kind read alike: the values or the same failure.
    // Integers written compactly are read without a token: their cases include digits that fill a
    // word and more, the end of the text right after them, the ends of each type's range, and
    // what is no integer right after digits; and long arrays of them, which are checked and read
    // a block at a time.
    void testReceivedTextReadsAsTheTree()
    {
        // Texts with a zero character inside are built with an explicit length, because a string
        // made from a bare literal stops at the first zero. If such a text is changed, its length
        // has to be changed with it.
        const std::vector<std::string> texts{
            "{\"payload\":{\"Test\":5}}\n",
            "/* a */ {\"payload\" /* b */ : { \"Test\" // c\n : [1 /* d */ , 2] } } trailing words",
            "/* a */ {\"payload\" : {\"Test\": [1 /* d */ , 2 // e\n ] } // c\n } trailing words",
            "{\"payload\":null}",
            "{}",
            "[1]",
            "{\"payload\":5}",
            "{\"payload\":[]}",
            "",
            "  ",
            "/* only */",
            "not json",
            "{\"payload\":{\"Test\":[1,2,]}}",
            "{\"payload\":{\"Test\":[ /* c */ ]}}",
            "{\"payload\":{\"Test\":[/* c */ 1]}}",
            "{\"payload\":{\"Test\":\"\\x\"}}",
            "{\"payload\":{\"Test\":\"\\u12\"}}",
            "{\"payload\":{\"Test\":\"\\ud800\"}}",
            "{\"payload\":{\"Test\":\"\\ud800\\u0041\"}}",
            "{\"payload\":{\"Test\":\"\\udc00 \\ud83d\\ude00\"}}",
            "{\"payload\":{\"Test\":\"a\\u0000b\"}}",
            std::string("{\"payload\":{\"Test\":\"a\0b\"}}", 26),
            "{\"payload\":{\"Test\\u0000x\":1,\"Test\":2,\"Test\":3}}",
            "{\"payload\":{\"Te\\u0073t\":\"esc\"}}",
            "{\"payload\":{\"\":1,}}",
            "{\"payload\":{\"a\":1,}}",
            "{\"payload\":{\"a\":1 /* c */ x \"Test\":2}}",
            "{\"payload\":{\"a\" /* c */ :1}}",
            "{\"payload\":{\"Test\":tru}}",
            "{\"payload\":{\"Test\":\"line\nbreak\t\"}}",
            std::string("{\"payload\":{\"Test\":[1,\0 2]}}", 26),
            std::string("{\"payload\":{}}\0junk", 19),
            "{\"payload\":{}} /* unterminated",
            "{\"payload\":{\"Test\":[-, -0, 007, 1.5e, -.5, 1e999]}}",
            "{\"payload\":{\"Test\":-.}}",
            "{\"payload\":{\"Test\":.5}}",
            "{\"payload\":{\"Test\":-e5}}",
            "{\"payload\":{\"Test\":[1e-400, -1e999, 2.5E+3, 1-2, 3e5e5]}}",
            "{\"payload\":{\"Test\":[9223372036854775807, 9223372036854775808, -9223372036854775808, "
            "-9223372036854775809, 99999999999999999999]}}",
            "{\"payload\":{\"Test\":[inf, -inf, nan, -nan]}}",
            "{\"payload\":{\"Test\":infinity}}",
            "{\"payload\":{\"Test\":-in}}",
            "{\"payload\":{\"Test\":300}}",
            "{\"payload\":{\"Test\":-4}}",
            "{\"payload\":{\"Test\":70000}}",
            "{\"payload\":{\"Test\":5000000000}}",
            "{\"payload\":{\"Test\":1.5}}",
            "{\"payload\":{\"Test\":\"str\"}}",
            "{\"payload\":{\"Test\":true}}",
            "{\"payload\":{\"Test\":[1,\"a\"]}}",
            "{\"payload\":{\"Test\":{\"x\":1}}}",
            "{\"payload\":{\"Test\":{}}}",
            "{\"payload\":{\"Test\":[[1],[]]}}",
            "{\"payload\":{\"Test\":\"dXcx\"}}",
            "{\"payload\":{\"Test\":\"dX?x\"}}",
            "{\"payload\":{\"Test\":[{\"byteVal\":117,\"intVal\":5},null,{},3,[1]]}}",
            "{\"payload\":{\"Test\":[{\"byteVal\":300}]}}",
            "{\"payload\":{\"Test\":{\"items\":[{\"lVal\":9}],\"inner\":{\"lVal\":-8},\"after\":4,\"after\":5}}}",
            "{\"payload\":{\"Test\":{\"inner\":5}}}",
            "{\"payload\":{\"Test\":[\"a\",null,true,1]}}",
            "{\"payload\":{\"Test\":[true,0,2,\"\",\"x\",null,[],[0],{},{\"a\":1}]}}",
            "{\"payload\":{\"Test\":{\"a\":[{\"b\":[]}],\"c\":\"}\"}, \"Other\":[\"]\"]}}",
            "{\"payload\":{\"Test\":[1.5e3, 2.5E-3, 1e22, 1e23, -0.0, 1., 12345678901234567890.5, 1e-0]}}",
            "{\"payload\":{\"Test\":[0, 255, 256, -1, -128, -129, 32767, 32768, -32769, 2147483647, 2147483648]}}",
            "{\"payload\":{\"Test\":[1.9, -1.9, 255.5, 3e4, 1e10, 1e19, -9.3e18, nan]}}",
            "{\"payload\":{\"Test\":[true, false, null, 0, 0.0, -0.0, 2]}}",
            "{\"payload\":{\"Test\":[\"\", \"\\u0000\", \"a\\u0000b\", \"\\\"q\\\"\", \"caf\xc3\xa9\", \"\\u00e9\"]}}",
            "{\"payload\":{\"Test\":[\"a\", 1]}}",
            "{\"payload\":{\"Test\":[[], {}]}}",
            "{\"payload\":{\"Test\":[ 1 , 2 /* c */ , 3 // d\n ]}}",
            "{\"payload\":{\"Test\":\"dXcx\\u0041\"}}",
            "{\"payload\":{\"Test\":\"dX\\ncx\"}}",
            "{\"payload\":{\"Test\":\"dXcx\\r\\n\\tQUJD\"}}",
            "{\"payload\":{\"Test\":\"dX cx==zz\"}}",
            "{\"payload\":{\"Test\":\"dXcx\\u0000QUJD\"}}",
            std::string("{\"payload\":{\"Test\":\"dXcx\0QUJD\"}}", 32),
            "{\"payload\":{\"Test\":\"dXc\xc3\xa9\"}}",
            "{\"payload\":{\"Test\":[{\"byteVal\":1,\"intVal\":2.5},{\"byteVal\":-1},{\"intVal\":\"x\"}]}}",
            "{\"payload\":{\"Test\":{\"items\":[{\"lVal\":1.5e3},{\"lVal\":true}],\"inner\":null,\"after\":1e3}}}",
            "{\"payload\":{\"Test\":[-,-0,007,00,-]}}",
            "{\"payload\":{\"Test\":[1234567,12345678,123456789,-1234567,-12345678,-123456789]}}",
            "{\"payload\":{\"Test\":[123456789012345678,1234567890123456789,-999999999999999999,"
            "9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]}}",
            "{\"payload\":{\"Test\":[32767,32768,-32768,-32769,2147483647,2147483648,-2147483648,-2147483649]}}",
            "{\"payload\":{\"Test\":[1,2,3]}}",
            "{\"payload\":{\"Test\":[7,-65,12345678,-123456789012345678,00000012,0,9]}}",
            "{\"payload\":{\"Test\":[123456789012345678]}}",
            "{\"payload\":{\"Test\":[-1234567890123456789]}}",
            "{\"payload\":{\"Test\":[1,22,333,4444]}}",
            "{\"payload\":{\"Test\":[12345]}}",
            "{\"payload\":{\"Test\":[1e5,2]}}",
            "{\"payload\":{\"Test\":[1,2.5,3E1,-inf,-nan,4]}}",
            "{\"payload\":{\"Test\":[1,null,true,\"2\",[3],{},5]}}",
            "{\"payload\":{\"Test\":[1,2 ,3, 4,5/* c */,6]}}",
            "{\"payload\":{\"Test\":[1,,2]}}",
            "{\"payload\":{\"Test\":[1,2}}",
            "{\"payload\":{\"Test\":[1,2",
            "{\"payload\":{\"Test\":[1,2]",
            "{\"payload\":{\"Test\":[12345678",
            "{\"payload\":{\"Test\":[1-2,3]}}",
            "{\"payload\":{\"Test\":[1x,3]}}",
            std::string("{\"payload\":{\"Test\":[1,2\0,3]}}", 30),
            packetNesting(509),
            packetNesting(510),
            packetNesting(511)};
        std::vector<std::string> all = texts;
        for (const std::string& text : longIntegerArrays())
            all.push_back(text);
        // Each text is read under three names. "Test" is the field that most of the texts fill,
        // while "a" and the empty name are missing from most, so the same texts also compare how a
        // missing field is read. The failure message shows 80 characters at most, as the long
        // arrays run to thousands.
        for (const std::string& text : all)
            for (const char* name : {"Test", "a", ""})
                CPPUNIT_ASSERT_EQUAL_MESSAGE(text.substr(0, 80) + " / " + name, receivedByTree(text, name),
                                             receivedByText(text, name));
    }

    // Every branch of the writer at its edges, then a random sweep of the ranges the integer road
    // and the library road take, each as a double and as a widened float; and in a packet, where
    // the sequence is written element by element.
    void testDoublesAreWrittenByThePrintfRule()
    {
        // The edges come first and the random values are added behind them, so a failure at a
        // known edge is reported before one from the sweep.
        std::vector<double> table = doublesAtEveryEdge();
        std::mt19937_64 random(90);
        for (int i = 0; i < 200000; ++i)
        {
            const std::uint64_t bits = random();
            double value;
            switch (i % 4)
            {
            case 0: // any double
                std::memcpy(&value, &bits, sizeof value);
                break;
            case 1: // a short decimal of up to 9 digits and 8 decimals
                // The top four bits, taken modulo 9, give the number of decimals from 0 to 8. For
                // example, 123456789 with 8 decimals becomes 1.23456789.
                value = static_cast<double>(bits % 1000000000) / std::pow(10.0, static_cast<int>(bits >> 60) % 9);
                break;
            case 2: // 53 random bits at a scale around the ends of the integer road
                // A shift by 11 leaves 53 bits, which a double holds exactly, and the exponent
                // runs from -140 to 19. The values therefore stay below 2^72.
                value = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 160) - 140);
                break;
            default: // the whole binary range
                // The exponent runs from -1127 to 970. At the top the value stays just under
                // 2^1023 and is finite; at the bottom 53 bits are shifted so far down that the
                // result is a subnormal or rounds to zero.
                value = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 2098) - 1127);
                break;
            }
            // Infinities and NaNs can come from the first branch, where the bits are taken as they
            // are, and they are left out here. How those are written is compared in the "special
            // doubles" case.
            if (std::isfinite(value))
                table.push_back(value);
        }
        for (double value : table)
        {
            if (Json::valueToString(value) != printfRule(value, false))
                CPPUNIT_FAIL("double " + printfRule(value, false) + " written as " + Json::valueToString(value));
            // The narrowed value goes to the float overload and is held against the rule for
            // floats, whose shortest digits differ from those of the widened double. Values too
            // large for a float have become infinite and are skipped.
            const float narrow = static_cast<float>(value);
            if (std::isfinite(narrow) && Json::valueToString(narrow) != printfRule(narrow, true))
                CPPUNIT_FAIL("float " + printfRule(narrow, true) + " written as " + Json::valueToString(narrow));
        }
        const std::vector<double> edges = doublesAtEveryEdge();
        // The expected text is put together by hand from printfRule, not from the tree, so this
        // check does not depend on the tree writer. Index 4 of the names is "Test", and the edges
        // are all finite, so plain numbers suffice.
        std::string expected = "{\"payload\":{\"Test\":[";
        for (double value : edges)
            expected += printfRule(value, false) + ',';
        expected.back() = ']';
        expected += "}}\n";
        CPPUNIT_ASSERT_EQUAL(expected,
                             packetText([&](ZERB::IPacketInserter& in) { in.insertDoubleSequence(4, edges); }, "UTF8"));
    }

    // The quick roads of the reader (integers, short decimals) against std::from_chars, the full
    // conversion (strtod beyond the range of a double): number texts of every form the tokenizer
    // takes, then random short and long decimals.
    void testNumbersReadAsTheFullConversion()
    {
        std::vector<std::string> texts{"0",
                                       "-0",
                                       "0.0",
                                       "-0.0",
                                       "1.5",
                                       "1.",
                                       "1.e5",
                                       "1e",
                                       "1e+",
                                       "1e-",
                                       "1.5e0005",
                                       "1e-0",
                                       "007.5",
                                       "1-2",
                                       "3e5e5",
                                       "1.5E+3",
                                       "2.5e-22",
                                       "2.5e-23",
                                       "1e22",
                                       "1e23",
                                       "9007199254740992.5",
                                       "9007199254740993",
                                       "90071992547409930e-1",
                                       "1234567890123456789.5",
                                       "12345678901234567890",
                                       "0.1234567890123456789",
                                       "0.00000000000000000000000001",
                                       "1e-400",
                                       "1e400",
                                       "-1e999",
                                       "4.9e-324",
                                       "2.2250738585072011e-308",
                                       "1.7976931348623157e308",
                                       "9223372036854775807",
                                       "9223372036854775808",
                                       "-9223372036854775808",
                                       "-9223372036854775809"};
        std::mt19937_64 random(23);
        for (int i = 0; i < 100000; ++i)
        {
            const std::uint64_t bits = random();
            char text[64];
            // Gives decimal exponents from -30 to 30, on both sides of the powers of ten that a
            // double holds exactly, the last of which is 1e22.
            const int exponent = static_cast<int>(bits % 61) - 30;
            // Even rounds put up to 8 digits before the point and up to 11 behind it, so 19 digits
            // at most, more than a double can tell apart. Odd rounds print a double from random
            // bits with 1 to 18 significant digits, which also covers the 17 that are enough to
            // get the same double back.
            if (i % 2 == 0)
                std::snprintf(text, sizeof text, "%s%llu.%llue%d", bits >> 63 ? "-" : "",
                              static_cast<unsigned long long>(bits % 100000000),
                              static_cast<unsigned long long>((bits >> 27) % 100000000000ULL), exponent);
            else
            {
                double value;
                std::memcpy(&value, &bits, sizeof value);
                std::snprintf(text, sizeof text, "%.*g", static_cast<int>(bits % 18) + 1, value);
            }
            texts.push_back(text);
        }
        for (const std::string& text : texts)
        {
            const char* begin = text.data();
            const char* end = begin + text.size();
            Json::Tokenizer::Number number;
            if (!Json::Tokenizer::decodeNumber(begin, end, number))
                continue; // no number: the tree refuses it too (testReceivedTextReadsAsTheTree)
            // Steps over a minus sign to look at the first character of the number proper. The end
            // is checked before that character is read. Past this point the text begins with a
            // digit, so std::from_chars finds a number and cannot report an invalid one.
            const char* digits = *begin == '-' ? begin + 1 : begin;
            if (digits == end || *digits < '0' || *digits > '9')
                continue; // a word (inf, nan), read by the reader's own table
            double reference;
            // std::from_chars stops where the number ends, so "1-2" gives 1 and "3e5e5" gives 3e5.
            // The reader has to take the same leading part for the values to agree.
            const std::from_chars_result result = std::from_chars(begin, end, reference);
            // Out of range, std::from_chars leaves the variable unset, so the same characters go
            // to std::strtod, which gives infinity for "1e400" and zero for "1e-400".
            if (result.ec == std::errc::result_out_of_range)
                reference = std::strtod(std::string(begin, result.ptr).c_str(), nullptr);
            const double read = number.integral ? static_cast<double>(number.integer) : number.floating;
            // Integers are compared by value, because an integer has no negative zero: "-0" read
            // as one gives 0.0 where the reference is -0.0. Floating results are compared bit by
            // bit, so there the sign of a zero counts and a difference of one unit in the last
            // place fails. Large integers are rounded to the nearest double before the comparison.
            if (number.integral ? read != reference : std::memcmp(&read, &reference, sizeof read) != 0)
                CPPUNIT_FAIL(text + " read as " + std::to_string(read) + ", expected " + std::to_string(reference));
        }
    }
};

// The fixture is defined in this source alone, so the runner gets to it through this function,
// which has to be called before the suites are run.
void JsonEncoding::UnitTest::registerJsonTextRoadTest()
{
    selftest::registerSuite<JsonTextRoadTest>("JsonTextRoadTest");
}
