// Records that the self-tests of both encodings write and read, written by hand in the shape the
// interface generator gives records.
#pragma once

#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IRecord.h"

#include <string>

namespace zerbtest {

// Fields "byteVal" (byte), "shortVal" (short), "intVal" (int), "lVal" (long).
struct FourNumbers final : ZERB::IRecord
{
    unsigned char byteVal = 0;
    short shortVal = 0;
    int intVal = 0;
    long lVal = 0;

    FourNumbers() = default;
    FourNumbers(unsigned char b, short s, int i, long l) : byteVal(b), shortVal(s), intVal(i), lVal(l) {}
    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
    bool operator==(const FourNumbers& other) const;
};

// Fields "iks" (int), "ei" (narrow string), "zet" (double).
struct Stored final : ZERB::IRecord
{
    int iks = 0;
    std::string ei;
    double zet = 0;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

} // namespace zerbtest
