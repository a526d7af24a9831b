// Records and helpers shared by the JSON encoding's self-tests: hand-written records with name
// tables, as generated code writes them, and the tree and text of what an inserter writes.
#pragma once

#include "SampleRecords.h"

#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IRecord.h"
#include "selftest/PrintfDoubleRule.h"
#include "Json/Value.h"

#include <functional>
#include <string>
#include <vector>

namespace jsontest {

using Write = std::function<void(ZERB::IPacketInserter&)>;
using Read = std::function<void(ZERB::IPacketExtractor&)>;

// The one-name table: field 0 is "Test".
extern char const* testNames[];

// The JSON suites name them as records of their own.
using zerbtest::FourNumbers;
using zerbtest::Stored;

// A record with a record sequence and a record inside: fields "items" (FourNumbers sequence),
// "inner" (FourNumbers) and "after" (int, written after the sequence).
struct Holder final : ZERB::IRecord
{
    std::vector<FourNumbers> items;
    FourNumbers inner;
    int after = 0;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
    bool operator==(const Holder& other) const;
};

// A record without fields.
struct NoFields final : ZERB::IRecord
{
    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

// Writes a record sequence with the header and one element call per record.
template <class Record>
void insertRecords(ZERB::IPacketInserter& inserter, int field, const std::vector<Record>& records)
{
    inserter.insertRecordSequenceHeader(field, records.size());
    for (const Record& record : records)
        inserter.insertRecordSequenceElem(record);
}

// Reads a record sequence the way generated code does: header, resize, one call per element.
template <class Record>
void extractRecords(ZERB::IPacketExtractor& extractor, int field, std::vector<Record>& records)
{
    unsigned long count = 0;
    extractor.extractRecordSequenceHeader(field, count);
    records.resize(count);
    for (Record& record : records)
        extractor.extractRecordSequenceElem(record);
}

using selftest::printfRule;

// The tree that write builds under the table testNames, with charset active.
Json::Value tree(const Write& write, const char* charset = "UTF8");
// Its compact text.
std::string compact(const Write& write, const char* charset = "UTF8");
// Parses text (the payload object) and reads it with read under the table testNames.
void readText(const std::string& text, const Read& read, const char* charset = "UTF8");
// Writes with write, turns the tree into compact text, parses it again and reads it with read.
void roundTrip(const Write& write, const Read& read, const char* charset = "UTF8");

} // namespace jsontest
