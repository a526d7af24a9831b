// A record: a group of fields that generated code writes and reads as one value.
#pragma once

namespace ZERB {

class IPacketExtractor;
class IPacketInserter;

// A plain object of its caller; encodings only borrow it for one call. insertSelf and extractSelf
// bracket the record's fields with enterScope(getFieldNameScope()) and leaveScope(), and handle the
// fields with indexes 0 to n-1 in declaration order, reading in exactly the order of writing.
class IRecord
{
public:
    virtual void extractSelf(IPacketExtractor& extractor) = 0;
    virtual void insertSelf(IPacketInserter& inserter) const = 0;
    // The record's name table: one entry per field in field order, static.
    virtual char const** getFieldNameScope() const = 0;

protected:
    ~IRecord() {}
};

} // namespace ZERB
