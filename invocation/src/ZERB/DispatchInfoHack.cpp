/*
 * Carries the header of a dispatch message to and from a packet as a type byte followed by the one
 * record that belongs to that type. extractHeader and insertHeader wrap this object as record 0 of
 * an outer scope, while extractSelf and insertSelf handle its own fields. The two directions must
 * stay mirror images, or a peer reads a record under the wrong number.
 */
#include "ZERB/DispatchInfoHack.h"

#include "ZERB/DispatchIds.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"

namespace ZERB {

void DispatchInfoHack::extractSelf(IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractByte(0, type);
    // The type must be read first because it selects the record. The record numbers are field
    // positions, not type values: typeInvoke goes with record 4, typeResult with record 2. An
    // unknown type reads no record and raises nothing here, so the caller has to check type.
    switch (type)
    {
    case typeInvoke:
        extractor.extractRecord(4, invoke);
        break;
    case typeNotify:
        extractor.extractRecord(3, notify);
        break;
    case typeInvokeByName:
        extractor.extractRecord(6, invokeSA);
        break;
    case typeNotifyByName:
        extractor.extractRecord(5, notifySA);
        break;
    case typeResult:
        extractor.extractRecord(2, result);
        break;
    case typeError:
        extractor.extractRecord(1, error);
        break;
    default:
        break;
    }
    extractor.leaveScope();
}

void DispatchInfoHack::insertSelf(IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertByte(0, type);
    switch (type)
    {
    case typeInvoke:
        inserter.insertRecord(4, invoke);
        break;
    case typeNotify:
        inserter.insertRecord(3, notify);
        break;
    case typeInvokeByName:
        inserter.insertRecord(6, invokeSA);
        break;
    case typeNotifyByName:
        inserter.insertRecord(5, notifySA);
        break;
    case typeResult:
        inserter.insertRecord(2, result);
        break;
    case typeError:
        inserter.insertRecord(1, error);
        break;
    default:
        break;
    }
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
