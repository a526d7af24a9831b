// libFuzzer target for the JSON encoding's field reader (clang, ASan and UBSan).
// Built and run by scripts/fuzz.sh.
// Any text that parses is read as every field kind, records and record sequences nested a few
// levels, with every member name the text holds: each read either succeeds or throws a
// std::exception, never crashes. An Any read from the text is written and read again and must
// give the same text.
#include "FuzzSupport.h"

#include "Json/FastWriter.h"
#include "Json/Reader.h"
#include "Json/ValueConstIterator.h"
#include "Json/Value.h"
#include "JsonEncoding/PacketExtractor.h"
#include "JsonEncoding/PacketInserter.h"
#include "ZERB/IRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace {

using ZERB::IPacketExtractor;

constexpr std::size_t kMaxNames = 5;
constexpr int kMaxRecordDepth = 3;

// Reads that leave the reader usable when they throw.
template <class Read>
void attempt(Read read)
{
    try
    {
        read();
    }
    catch (const std::exception&)
    {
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
        out.extractRecord(field, record);
        return;
    }
    unsigned long elements = 0;
    out.extractRecordSequenceHeader(field, elements);
    for (unsigned long i = 0; i < elements; ++i)
        out.extractRecordSequenceElem(record);
}

void readEveryKind(IPacketExtractor& out, const Shape& shape, int first, int end, int depth)
{
    for (int field = first; field < end; ++field)
    {
        std::string narrow;
        std::wstring wide;
        bool flag;
        unsigned char byte;
        short shortValue;
        int intValue;
        long longValue;
        float floatValue;
        double doubleValue;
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
        attempt([&] { out.extractString(field, narrow); });
        attempt([&] { out.extractString(field, wide); });
        attempt([&] { out.extractBool(field, flag); });
        attempt([&] { out.extractByte(field, byte); });
        attempt([&] { out.extractShort(field, shortValue); });
        attempt([&] { out.extractInt(field, intValue); });
        attempt([&] { out.extractLong(field, longValue); });
        attempt([&] { out.extractFloat(field, floatValue); });
        attempt([&] { out.extractDouble(field, doubleValue); });
        attempt([&] { out.extractAny(field, anyA); });
        attempt([&] { out.extractAny(field, anyW); });
        attempt([&] { out.extractStringSequence(field, narrows); });
        attempt([&] { out.extractStringSequence(field, wides); });
        attempt([&] { out.extractBoolSequence(field, flags); });
        attempt([&] { out.extractByteSequence(field, bytes); });
        attempt([&] { out.extractShortSequence(field, shorts); });
        attempt([&] { out.extractIntSequence(field, ints); });
        attempt([&] { out.extractLongSequence(field, longs); });
        attempt([&] { out.extractFloatSequence(field, floats); });
        attempt([&] { out.extractDoubleSequence(field, doubles); });
        attempt([&] { out.extractAnySequence(field, anyAs); });
        attempt([&] { out.extractAnySequence(field, anyWs); });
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    Json::Value root;
    if (!Json::Reader().parse(text, text + size, root, true))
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

    // One reader per field and shape: a failed record read abandons its reader.
    for (int field = 0; field < count; ++field)
        for (unsigned pattern = 0; pattern < 1u << kMaxRecordDepth; ++pattern)
        {
            const Shape shape{table.data(), count, pattern};
            JsonEncoding::PacketExtractor extractor(nullptr);
            extractor.init(charset);
            extractor.setCurrent(&root);
            extractor.enterScope(table.data());
            try
            {
                readEveryKind(extractor, shape, field, field + 1, 0);
            }
            catch (const std::exception&)
            {
            }
        }

    checkAnyTrip<ZERB::AnyA>(root, charset);
    checkAnyTrip<ZERB::AnyW>(root, charset);
    const Json::Value& received = root;
    if (received.type() == Json::typeObject)
        for (Json::Value::const_iterator it = received.begin(); it != received.end(); ++it)
            checkAnyTrip<ZERB::AnyW>(*it, charset);
    return 0;
}
