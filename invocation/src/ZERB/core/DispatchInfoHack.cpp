/*
 * Writes and reads the dispatch header: a type byte at index 0, then at most one member record.
 * Both directions ask selectedMember which record that is, so a kind added to its switch is
 * written and read alike.
 */
#include "ZERB/core/DispatchInfoHack.h"

#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/core/DispatchIds.h"

namespace ZERB {

// The index is the record's place in the names table, not its type: 0x9C gives invokeSA at 6,
// while 0x49 gives invoke at 4.
IRecord* DispatchInfoHack::selectedMember(int& field)
{
    switch (type)
    {
    case typeInvoke:
        field = 4;
        return &invoke;
    case typeNotify:
        field = 3;
        return &notify;
    case typeInvokeByName:
        field = 6;
        return &invokeSA;
    case typeNotifyByName:
        field = 5;
        return &notifySA;
    case typeResult:
        field = 2;
        return &result;
    case typeError:
        field = 1;
        return &error;
    default:
        // field stays as the caller set it; both callers test the pointer first, so an unknown
        // type byte raises no error here.
        return nullptr;
    }
}

void DispatchInfoHack::extractSelf(IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    // Must come before selectedMember, which switches on the type just read.
    extractor.extractByte(0, type);
    int field = 0;
    if (IRecord* member = selectedMember(field))
        extractor.extractRecord(field, *member);
    extractor.leaveScope();
}

void DispatchInfoHack::insertSelf(IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertByte(0, type);
    int field = 0;
    // Selecting changes nothing; the member is only read here.
    if (const IRecord* member = const_cast<DispatchInfoHack*>(this)->selectedMember(field))
        inserter.insertRecord(field, *member);
    inserter.leaveScope();
}

void DispatchInfoHack::insertHeader(IPacketInserter& inserter) const
{
    inserter.enterScope(DispatchIds::Field::Names);
    inserter.insertRecord(0, *this);
    inserter.leaveScope();
}

void DispatchInfoHack::extractHeader(IPacketExtractor& extractor)
{
    extractor.enterScope(DispatchIds::Field::Names);
    extractor.extractRecord(0, *this);
    extractor.leaveScope();
}

} // namespace ZERB
