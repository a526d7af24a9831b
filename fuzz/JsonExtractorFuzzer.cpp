// libFuzzer target for the JSON encoding's field reader (clang, ASan and UBSan).
// Built and run by scripts/fuzz.sh.
// A text is accepted by the reader of received packets (read in place) exactly when the tree
// reader accepts it. Any text that parses is read as every field kind, records and record
// sequences nested a few levels, with every member name the text holds, both from the text in
// place and from the tree: each read either succeeds or throws a std::exception, never crashes,
// and both give the same values and the same failures. An Any read from the text is written and
// read again and must give the same text. Every number of the text reads as the full conversion
// reads it, and the first 8-byte groups of the input, taken as doubles, are written as printf's
// rule writes them.
#include "FuzzSupport.h"

#include "JsonEncoding/Packet.h"
#include "JsonEncoding/PacketExtractor.h"
#include "JsonEncoding/PacketInserter.h"
#include "JsonEncoding/TextDocument.h"
#include "ZERB/IRecord.h"
#include "selftest/PrintfDoubleRule.h"
#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/Tokenizer.h"
#include "Json/Value.h"
#include "Json/ValueConstIterator.h"
#include "Json/ValueToString.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using ZERB::IPacketExtractor;

constexpr std::size_t kMaxNames = 5;
constexpr int kMaxRecordDepth = 3;

// What each read gave, in order: the values or the failures' messages.
std::string* transcript = nullptr;

void note(const std::string& text)
{
    *transcript += text;
    *transcript += ';';
}

std::string describe(const std::string& value)
{
    return value;
}

std::string describe(const std::wstring& value)
{
    std::string out;
    for (wchar_t c : value)
        out += std::to_string(static_cast<unsigned long>(c)) + ',';
    return out;
}

std::string describe(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

std::string describe(const ZERB::AnyA&);
std::string describe(const ZERB::AnyW&);

template <class T>
std::string describe(const T& value)
{
    if constexpr (std::is_integral<T>::value)
        return std::to_string(value);
    else if constexpr (std::is_floating_point<T>::value)
        return describe(static_cast<double>(value));
    else
    {
        std::string out = "[";
        for (const auto& element : value)
            out += describe(static_cast<typename T::value_type>(element)) + ',';
        return out + ']';
    }
}

// Reads that leave the reader usable when they throw.
template <class Read>
void attempt(Read read)
{
    try
    {
        note(read());
    }
    catch (const std::exception& e)
    {
        note(std::string("!") + e.what());
    }
}

// Which fields hold records: bit d of the pattern says whether fields at record depth d are
// read as a record sequence (1) or as a single record (0). A failed record read leaves the reader
// inside the record, so each pattern gets a reader of its own.
struct Shape
{
    char const** names;
    int count;
    unsigned pattern;
};

void readEveryKind(IPacketExtractor& out, const Shape& shape, int first, int end, int depth);

// Reads every field of its table as every kind, and records inside it as the shape says.
struct EveryKindRecord final : ZERB::IRecord
{
    const Shape& shape;
    int depth;

    EveryKindRecord(const Shape& s, int d) : shape(s), depth(d) {}
    void extractSelf(IPacketExtractor& out) override
    {
        out.enterScope(shape.names);
        readEveryKind(out, shape, 0, shape.count, depth);
        out.leaveScope();
    }
    void insertSelf(ZERB::IPacketInserter&) const override {}
    char const** getFieldNameScope() const override { return shape.names; }
};

void readRecords(IPacketExtractor& out, const Shape& shape, int field, int depth)
{
    EveryKindRecord record(shape, depth + 1);
    if ((shape.pattern >> depth & 1) == 0)
    {
        note("record");
        out.extractRecord(field, record);
        return;
    }
    unsigned long elements = 0;
    out.extractRecordSequenceHeader(field, elements);
    note("records " + std::to_string(elements));
    for (unsigned long i = 0; i < elements; ++i)
        out.extractRecordSequenceElem(record);
}

void readEveryKind(IPacketExtractor& out, const Shape& shape, int first, int end, int depth)
{
    for (int field = first; field < end; ++field)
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
        ZERB::AnyA anyA;
        ZERB::AnyW anyW;
        std::vector<std::string> narrows;
        std::vector<std::wstring> wides;
        std::vector<bool> flags;
        std::vector<unsigned char> bytes;
        std::vector<short> shorts;
        std::vector<int> ints;
        std::vector<long> longs;
        std::vector<float> floats;
        std::vector<double> doubles;
        std::vector<ZERB::AnyA> anyAs;
        std::vector<ZERB::AnyW> anyWs;
        // clang-format off
        attempt([&] { out.extractString(field, narrow); return describe(narrow); });
        attempt([&] { out.extractString(field, wide); return describe(wide); });
        attempt([&] { out.extractBool(field, flag); return describe(flag); });
        attempt([&] { out.extractByte(field, byte); return describe(byte); });
        attempt([&] { out.extractShort(field, shortValue); return describe(shortValue); });
        attempt([&] { out.extractInt(field, intValue); return describe(intValue); });
        attempt([&] { out.extractLong(field, longValue); return describe(longValue); });
        attempt([&] { out.extractFloat(field, floatValue); return describe(floatValue); });
        attempt([&] { out.extractDouble(field, doubleValue); return describe(doubleValue); });
        attempt([&] { out.extractAny(field, anyA); return describe(anyA); });
        attempt([&] { out.extractAny(field, anyW); return describe(anyW); });
        attempt([&] { out.extractStringSequence(field, narrows); return describe(narrows); });
        attempt([&] { out.extractStringSequence(field, wides); return describe(wides); });
        attempt([&] { out.extractBoolSequence(field, flags); return describe(flags); });
        attempt([&] { out.extractByteSequence(field, bytes); return describe(bytes); });
        attempt([&] { out.extractShortSequence(field, shorts); return describe(shorts); });
        attempt([&] { out.extractIntSequence(field, ints); return describe(ints); });
        attempt([&] { out.extractLongSequence(field, longs); return describe(longs); });
        attempt([&] { out.extractFloatSequence(field, floats); return describe(floats); });
        attempt([&] { out.extractDoubleSequence(field, doubles); return describe(doubles); });
        attempt([&] { out.extractAnySequence(field, anyAs); return describe(anyAs); });
        attempt([&] { out.extractAnySequence(field, anyWs); return describe(anyWs); });
        // clang-format on
        if (depth < kMaxRecordDepth)
            readRecords(out, shape, field, depth);
    }
}

// Up to kMaxNames member names of the tree, found breadth first.
void collectNames(const Json::Value& value, std::set<std::string>& names)
{
    std::vector<const Json::Value*> level{&value};
    while (!level.empty() && names.size() < kMaxNames)
    {
        std::vector<const Json::Value*> next;
        for (const Json::Value* at : level)
        {
            if (at->type() == Json::typeObject)
                for (const std::string& name : at->getMemberNames())
                    if (names.size() < kMaxNames)
                        names.insert(name);
            if (at->type() == Json::typeObject || at->type() == Json::typeArray)
                for (Json::Value::const_iterator it = at->begin(); it != at->end(); ++it)
                    next.push_back(&*it);
        }
        level.swap(next);
    }
}

template <class Any>
std::string anyText(const Any& any, const char* charset);

std::string describe(const ZERB::AnyA& any)
{
    return anyText(any, "UTF8");
}

std::string describe(const ZERB::AnyW& any)
{
    return anyText(any, "UTF8");
}

template <class Any>
std::string anyText(const Any& any, const char* charset)
{
    JsonEncoding::PacketInserter inserter(nullptr);
    inserter.init(charset);
    Json::Value written;
    inserter.any2Json(any, written);
    return Json::FastWriter().write(written);
}

// An Any read from value and written again is a fixed point of writing and reading.
template <class Any>
void checkAnyTrip(const Json::Value& value, const char* charset)
{
    JsonEncoding::PacketExtractor extractor(nullptr);
    extractor.init(charset);
    Any any;
    try
    {
        extractor.json2Any(value, any);
    }
    catch (const std::exception&)
    {
        return;
    }
    const std::string first = anyText(any, charset);
    Json::Value again;
    if (!Json::Reader().parse(first, again))
        std::abort();
    Any back;
    extractor.json2Any(again, back);
    if (anyText(back, charset) != first)
        std::abort();
}

// Reads every field of every shape from the root that setRoot gives each fresh reader.
template <class SetRoot>
std::string readAll(std::vector<const char*>& table, int count, const char* charset, SetRoot setRoot)
{
    std::string log;
    transcript = &log;
    // One reader per field and shape: a failed record read abandons its reader.
    for (int field = 0; field < count; ++field)
        for (unsigned pattern = 0; pattern < 1u << kMaxRecordDepth; ++pattern)
        {
            const Shape shape{table.data(), count, pattern};
            JsonEncoding::PacketExtractor extractor(nullptr);
            extractor.init(charset);
            setRoot(extractor);
            extractor.enterScope(table.data());
            try
            {
                readEveryKind(extractor, shape, field, field + 1, 0);
            }
            catch (const std::exception& e)
            {
                note(std::string("!") + e.what());
            }
        }
    transcript = nullptr;
    return log;
}

// The first number tokens of the text, each against std::from_chars (strtod beyond the range), the
// conversion the quick roads of the reader stand in for.
void checkNumberReads(const char* text, std::size_t size)
{
    Json::Tokenizer tokens(text, text + size);
    Json::Tokenizer::Token token;
    for (int count = 0; count < 64; ++count)
    {
        tokens.readToken(token);
        if (token.type_ == Json::Tokenizer::tokenEndOfStream || token.type_ == Json::Tokenizer::tokenError)
            return;
        if (token.type_ != Json::Tokenizer::tokenNumber || !tokens.numberIsValid(token))
            continue;
        Json::Tokenizer::Number number;
        if (!Json::Tokenizer::decodeNumber(token.start_, token.end_, number))
            fuzz::fail("a valid number token does not decode");
        const char* digits = *token.start_ == '-' ? token.start_ + 1 : token.start_;
        if (number.integral || digits == token.end_ || *digits < '0' || *digits > '9')
            continue;
        double reference;
        const std::from_chars_result result = std::from_chars(token.start_, token.end_, reference);
        if (result.ec == std::errc::result_out_of_range)
            reference = std::strtod(std::string(token.start_, result.ptr).c_str(), nullptr);
        if (std::memcmp(&reference, &number.floating, sizeof reference) != 0)
            fuzz::fail("number " + std::string(token.start_, token.end_) + " read as " + describe(number.floating) +
                       ", expected " + describe(reference));
    }
}

void checkNumberTexts(const uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at + sizeof(double) <= size && at < 64 * sizeof(double); at += sizeof(double))
    {
        double value;
        std::memcpy(&value, data + at, sizeof value);
        if (!std::isfinite(value))
            continue;
        if (Json::valueToString(value) != selftest::printfRule(value, false))
            fuzz::fail("double " + describe(value) + " written as " + Json::valueToString(value));
        const float narrow = static_cast<float>(value);
        if (std::isfinite(narrow) && Json::valueToString(narrow) != selftest::printfRule(narrow, true))
            fuzz::fail("float " + describe(narrow) + " written as " + Json::valueToString(narrow));
    }
}

} // namespace

// Packets with a sequence of every kind and numbers of every form, as the inserter writes them, and
// a long one of integers.
std::vector<std::string> fuzz::seeds()
{
    static char const* names[] = {"Test", "b", "c", "d", "e", "f", "g", "h", "i", "j", ""};
    JsonEncoding::Packet* packet = new JsonEncoding::Packet(nullptr, nullptr, "UTF8", JsonEncoding::Packet::Out);
    ZERB::IPacketInserter& in = packet->getPacketInserter();
    in.enterScope(names);
    in.insertDoubleSequence(0, {0.0, -0.0, 0.1, 1.25, 1e22, 1e23, 5e-324, 1.7976931348623157e308, -2.5e-7, 1.0 / 3});
    in.insertFloatSequence(1, {0.1f, -3.5f, 1e30f});
    in.insertLongSequence(2, {0, -1, 255, 256, -32769, 2147483648L, -9223372036854775807L - 1});
    in.insertIntSequence(3, {7, -70000});
    in.insertShortSequence(4, {-32768, 300});
    in.insertByteSequence(5, {0, 1, 2, 250, 255});
    in.insertBoolSequence(6, {true, false});
    in.insertStringSequence(7, std::vector<std::string>{"a\"q", "", "line\n", "caf\xc3\xa9"});
    in.insertDouble(8, 123.456);
    in.insertString(9, std::string("dXcx"));
    in.leaveScope();
    packet->commitToString();
    std::vector<std::string> seeds{packet->text(), "{\"payload\":{\"Test\":[1.5e3, -0.0, 12345678901234567890, 1e-400, "
                                                   "9007199254740993, 0.30000000000000004, inf, -nan, 2.5E+22]}}"};
    packet->destroy();
    // A long sequence of integers of every width, which is checked and read a block at a time.
    std::string integers;
    for (long value = 1, sign = 1; value < 900000000000000000L; value += value / 3 + 7, sign = -sign)
        integers += std::to_string(sign * value) + ',';
    for (int value = 0; value < 300; value += 1 + value / 10)
        integers += std::to_string(value) + ',';
    integers.back() = ']';
    seeds.push_back("{\"payload\":{\"Test\":[" + integers + "}}");
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    checkNumberReads(text, size);
    checkNumberTexts(data, size);
    Json::Value root;
    const bool parsed = Json::Reader().parse(text, text + size, root, true);
    JsonEncoding::TextDocument document;
    if (document.parse(text, text + size) != parsed)
        std::abort();
    if (!parsed)
        return 0;
    const char* charset = size > 0 && (data[0] & 1) ? "ISO-8859-1" : "UTF8";

    std::set<std::string> found;
    collectNames(root, found);
    found.insert("Test");
    std::vector<const char*> table;
    for (const std::string& name : found)
        table.push_back(name.c_str());
    table.push_back("");
    const int count = static_cast<int>(found.size());

    const std::string fromTree =
        readAll(table, count, charset, [&](JsonEncoding::PacketExtractor& extractor) { extractor.setCurrent(&root); });
    const std::string fromText = readAll(table, count, charset, [&](JsonEncoding::PacketExtractor& extractor) {
        extractor.setDocument(&document, document.root());
    });
    if (fromTree != fromText)
    {
        std::fprintf(stderr, "tree: %s\ntext: %s\n", fromTree.c_str(), fromText.c_str());
        std::abort();
    }

    checkAnyTrip<ZERB::AnyA>(root, charset);
    checkAnyTrip<ZERB::AnyW>(root, charset);
    const Json::Value& received = root;
    if (received.type() == Json::typeObject)
        for (Json::Value::const_iterator it = received.begin(); it != received.end(); ++it)
            checkAnyTrip<ZERB::AnyW>(*it, charset);
    return 0;
}
