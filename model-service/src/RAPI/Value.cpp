/*
 * Moves a Value to and from its wire form and compares it with other records. The type code
 * governs everything: selectedField maps it to the one member that travels, and extractSelf and
 * insertSelf use that same mapping, so both sides agree on what follows the code. The equality
 * operators switch on the code in the same way.
 */
#include "RAPI/Value.h"

#include "RAPI/rapiIds.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"

namespace RAPI {

namespace {

// Positions of the members in the record on the wire. Integers, elements and booleans share
// IntField, as all three are kept in ival.
enum Field
{
    TypeField = 0,
    DoubleField = 1,
    IntField = 2,
    StringField = 3
};

// The member that travels after the code; -1 for none.
int selectedField(int type)
{
    switch (type)
    {
    case DoubleValue:
        return DoubleField;
    case IntValue:
    case ElementValue:
    case BoolValue:
        return IntField;
    case StringValue:
        return StringField;
    default:
        return -1;
    }
}

} // namespace

Value::Value()
{
    type = NoValue;
    dval = 0;
    ival = 0;
}

// Delegates to the default constructor, so the integer member is zero as well.
Value::Value(double value) : Value()
{
    type = DoubleValue;
    dval = value;
}

Value::Value(const char* text) : Value()
{
    type = StringValue;
    // A std::string must not be assigned from a null pointer.
    sval = text ? text : "";
}

void Value::setInt(int value)
{
    type = IntValue;
    ival = value;
}

void Value::setElement(int element)
{
    type = ElementValue;
    ival = element;
}

void Value::setBool(bool value)
{
    type = BoolValue;
    ival = value ? 1 : 0;
}

void Value::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(ValuerecordIds::Field::Names);
    extractor.extractInt(TypeField, type);
    // Uses the code just read, so the code has to come first in the packet. For an unknown code
    // nothing more is read.
    switch (selectedField(type))
    {
    case DoubleField:
        extractor.extractDouble(DoubleField, dval);
        break;
    case IntField:
        extractor.extractInt(IntField, ival);
        break;
    case StringField:
        extractor.extractString(StringField, sval);
        break;
    default:
        break;
    }
    extractor.leaveScope();
}

void Value::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(ValuerecordIds::Field::Names);
    inserter.insertInt(TypeField, type);
    // Must mirror extractSelf step by step; a member written for one code but not read for it
    // would shift the rest of the packet.
    switch (selectedField(type))
    {
    case DoubleField:
        inserter.insertDouble(DoubleField, dval);
        break;
    case IntField:
        inserter.insertInt(IntField, ival);
        break;
    case StringField:
        inserter.insertString(StringField, sval);
        break;
    default:
        break;
    }
    inserter.leaveScope();
}

char const** Value::getFieldNameScope() const
{
    return ValuerecordIds::Field::Names;
}

bool operator==(const Value& value, const Valuerecord& other)
{
    if (value.type != other.type)
        return false;
    switch (value.type)
    {
    case NoValue:
        return true;
    case DoubleValue:
        return value.dval == other.dval;
    case IntValue:
    case ElementValue:
    case BoolValue:
        return value.ival == other.ival;
    case StringValue:
        return value.sval == other.sval;
    // Two records with the same unknown code are unequal, since no member is known to hold their
    // value.
    default:
        return false;
    }
}

bool operator!=(const Value& value, const Valuerecord& other)
{
    return !(value == other);
}

} // namespace RAPI
