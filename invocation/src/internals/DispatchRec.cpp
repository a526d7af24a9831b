/*
 * Writes the dispatch header records to a packet and reads them back, with one pair of methods per
 * record. Both directions take the same steps: enter a scope with the record's names table, handle
 * the fields by index, leave the scope. An index is the field's place in that table, so the table,
 * the insert and the extract of a record have to change together. DispatchInfo holds the six other
 * records as its fields 1 to 6.
 */
#include "internals/DispatchRec.h"

#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "internals/DispatchIds.h"

namespace internals {

// Overwrites the fields in place, with the same order and types as insertSelf, so that what
// insertInt wrote is read by extractInt.
void DispatchInfoError::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, completionHandlerId);
    extractor.extractInt(1, errorCode);
    extractor.extractString(2, errorMsg);
    extractor.leaveScope();
}

void DispatchInfoError::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, completionHandlerId);
    inserter.insertInt(1, errorCode);
    inserter.insertString(2, errorMsg);
    inserter.leaveScope();
}

// Hands out the static table itself, not a copy, so it is valid for the whole run and not the
// caller's to free. The pointer carries no length; the closing empty name marks the end.
char const** DispatchInfoError::getFieldNameScope() const
{
    return DispatchInfoErrorIds::Field::Names;
}

// Even a single field gets its own scope: index 0 means completionHandlerId here but type in the
// enclosing DispatchInfo.
void DispatchInfoResult::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, completionHandlerId);
    extractor.leaveScope();
}

void DispatchInfoResult::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, completionHandlerId);
    inserter.leaveScope();
}

char const** DispatchInfoResult::getFieldNameScope() const
{
    return DispatchInfoResultIds::Field::Names;
}

void DispatchInfoNotify::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, objectId);
    extractor.extractInt(1, methodId);
    extractor.leaveScope();
}

void DispatchInfoNotify::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, objectId);
    inserter.insertInt(1, methodId);
    inserter.leaveScope();
}

char const** DispatchInfoNotify::getFieldNameScope() const
{
    return DispatchInfoNotifyIds::Field::Names;
}

// completionHandlerId has index 2 here, while in the error and result records it is 0.
void DispatchInfoInvoke::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, objectId);
    extractor.extractInt(1, methodId);
    extractor.extractInt(2, completionHandlerId);
    extractor.leaveScope();
}

void DispatchInfoInvoke::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, objectId);
    inserter.insertInt(1, methodId);
    inserter.insertInt(2, completionHandlerId);
    inserter.leaveScope();
}

char const** DispatchInfoInvoke::getFieldNameScope() const
{
    return DispatchInfoInvokeIds::Field::Names;
}

// Index 1 is a text here, where DispatchInfoNotify has the number methodId.
void DispatchInfoNotifyS::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, objectId);
    extractor.extractString(1, methodName);
    extractor.leaveScope();
}

void DispatchInfoNotifyS::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, objectId);
    inserter.insertString(1, methodName);
    inserter.leaveScope();
}

char const** DispatchInfoNotifyS::getFieldNameScope() const
{
    return DispatchInfoNotifySIds::Field::Names;
}

// Same indexes as DispatchInfoInvoke, with the method given by name at index 1.
void DispatchInfoInvokeS::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, objectId);
    extractor.extractString(1, methodName);
    extractor.extractInt(2, completionHandlerId);
    extractor.leaveScope();
}

void DispatchInfoInvokeS::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, objectId);
    inserter.insertString(1, methodName);
    inserter.insertInt(2, completionHandlerId);
    inserter.leaveScope();
}

char const** DispatchInfoInvokeS::getFieldNameScope() const
{
    return DispatchInfoInvokeSIds::Field::Names;
}

// The value of type selects nothing here: all six records are extracted whatever it says, so the
// packet must contain every one of them.
void DispatchInfo::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractByte(0, type);
    extractor.extractRecord(1, error);
    extractor.extractRecord(2, result);
    extractor.extractRecord(3, notify);
    extractor.extractRecord(4, invoke);
    extractor.extractRecord(5, notifyS);
    extractor.extractRecord(6, invokeS);
    extractor.leaveScope();
}

// A header with just its result filled in still inserts all six records, the others with zeros and
// empty texts.
void DispatchInfo::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertByte(0, type);
    inserter.insertRecord(1, error);
    inserter.insertRecord(2, result);
    inserter.insertRecord(3, notify);
    inserter.insertRecord(4, invoke);
    inserter.insertRecord(5, notifyS);
    inserter.insertRecord(6, invokeS);
    inserter.leaveScope();
}

char const** DispatchInfo::getFieldNameScope() const
{
    return DispatchInfoIds::Field::Names;
}

} // namespace internals
