// The reader of a received packet's fields.
#pragma once

#include "ZERB/BasicAny.h"

#include <string>
#include <vector>

namespace ZERB {

class IPacket;
class IRecord;

// The mirror of IPacketInserter: a reader asks for exactly the kinds, in exactly the order, that
// the writer wrote. Every extract operation replaces the destination's value; a sequence
// destination is resized to the stored count. An object reference is read back with extractInt.
// Belongs to its packet (valid until the packet is destroyed) and is used by one thread at a time.
//
// A record sequence is extractRecordSequenceHeader, then extractRecordSequenceElem for each
// element in order. The count comes from the peer and may promise more records than the packet
// holds, so the caller appends each element as it reads it and never sizes its vector from the
// count: extractRecordSequence below does exactly that.
class IPacketExtractor
{
public:
    // The packet it reads from.
    virtual IPacket* getPacket() const = 0;
    // REQUIRES: names stays valid until the matching leaveScope.
    virtual void enterScope(char const** names) = 0;
    virtual void leaveScope() = 0;

    virtual void extractString(int const& field, std::string& value) = 0;
    virtual void extractString(int const& field, std::wstring& value) = 0;
    virtual void extractBool(int const& field, bool& value) = 0;
    virtual void extractByte(int const& field, unsigned char& value) = 0;
    virtual void extractShort(int const& field, short& value) = 0;
    virtual void extractInt(int const& field, int& value) = 0;
    virtual void extractLong(int const& field, long& value) = 0;
    virtual void extractFloat(int const& field, float& value) = 0;
    virtual void extractDouble(int const& field, double& value) = 0;
    virtual void extractRecord(int const& field, IRecord& record) = 0;
    virtual void extractAny(int const& field, AnyA& value) = 0;
    virtual void extractAny(int const& field, AnyW& value) = 0;
    virtual void extractStringSequence(int const& field, std::vector<std::string>& value) = 0;
    virtual void extractStringSequence(int const& field, std::vector<std::wstring>& value) = 0;
    virtual void extractBoolSequence(int const& field, std::vector<bool>& value) = 0;
    virtual void extractByteSequence(int const& field, std::vector<unsigned char>& value) = 0;
    virtual void extractShortSequence(int const& field, std::vector<short>& value) = 0;
    virtual void extractIntSequence(int const& field, std::vector<int>& value) = 0;
    virtual void extractLongSequence(int const& field, std::vector<long>& value) = 0;
    virtual void extractFloatSequence(int const& field, std::vector<float>& value) = 0;
    virtual void extractDoubleSequence(int const& field, std::vector<double>& value) = 0;
    virtual void extractAnySequence(int const& field, std::vector<AnyA>& value) = 0;
    virtual void extractAnySequence(int const& field, std::vector<AnyW>& value) = 0;
    virtual void extractRecordSequenceHeader(int const& field, unsigned long& count) = 0;
    virtual void extractRecordSequenceElem(IRecord& element) = 0;

protected:
    ~IPacketExtractor() {}
};

// Replaces records by the record sequence stored next, read one element at a time: memory follows
// the records actually read, whatever count the header claims. R is an IRecord that can be
// default-constructed; after a failure records holds the elements read so far.
template <class R>
void extractRecordSequence(IPacketExtractor& extractor, int const& field, std::vector<R>& records)
{
    unsigned long count = 0;
    extractor.extractRecordSequenceHeader(field, count);
    records.clear();
    for (unsigned long i = 0; i < count; ++i)
    {
        records.emplace_back();
        extractor.extractRecordSequenceElem(records.back());
    }
}

} // namespace ZERB
