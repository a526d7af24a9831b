/*
 * Writes and reads two small records field by field through an inserter and an extractor, naming
 * each field by a number. Both directions enter the record's name scope first, go through the
 * fields in the same order with the same numbers and types, and leave the scope last, so what one
 * writes the other can read back.
 */
#include "SampleRecords.h"

namespace zerbtest {

namespace {

// The number in an insert or extract call is a position in this table: 2 is "intVal". Moving a
// name without changing both methods would put values under the wrong names.
char const* fourNumbersNames[] = {"byteVal", "shortVal", "intVal", "lVal", ""};
char const* storedNames[] = {"iks", "ei", "zet", ""};

} // namespace

// Like generated records, each one enters its own table again inside insertSelf and extractSelf.

void FourNumbers::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractByte(0, byteVal);
    extractor.extractShort(1, shortVal);
    extractor.extractInt(2, intVal);
    extractor.extractLong(3, lVal);
    extractor.leaveScope();
}

void FourNumbers::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertByte(0, byteVal);
    inserter.insertShort(1, shortVal);
    inserter.insertInt(2, intVal);
    inserter.insertLong(3, lVal);
    inserter.leaveScope();
}

char const** FourNumbers::getFieldNameScope() const
{
    return fourNumbersNames;
}

bool FourNumbers::operator==(const FourNumbers& other) const
{
    return byteVal == other.byteVal && shortVal == other.shortVal && intVal == other.intVal && lVal == other.lVal;
}

void Stored::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, iks);
    extractor.extractString(1, ei);
    extractor.extractDouble(2, zet);
    extractor.leaveScope();
}

void Stored::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, iks);
    inserter.insertString(1, ei);
    inserter.insertDouble(2, zet);
    inserter.leaveScope();
}

char const** Stored::getFieldNameScope() const
{
    return storedNames;
}

} // namespace zerbtest
