// A scalar value in its compact form: the type code, then only the member the code selects.
#pragma once

#include "RAPI/rapiRec.h"

namespace RAPI {

// Type codes of Valuerecord::type.
enum ValueType
{
    NoValue = 0,
    DoubleValue = 1,
    IntValue = 2,
    ElementValue = 3,
    BoolValue = 4,
    StringValue = 5
};

// A Valuerecord whose constructors and setters keep the code and the member consistent. On the
// wire it writes and reads "type" and then only the member that the code selects (nothing for
// code 0 or a code it does not know); reading leaves the other members as they were. A plain
// value: copy it freely, guard it like an int.
class Value : public Valuerecord
{
public:
    Value();
    explicit Value(double value);
    // Copies the text; null is taken as the empty text.
    explicit Value(const char* text);

    // Each sets the code and its member and leaves the other members alone.
    void setInt(int value);
    void setElement(int element);
    void setBool(bool value);

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

// Equal when the codes are equal and the selected members are: code 0 always, code 1 by floating
// equality (NaN equals nothing), codes 2-4 by ival, code 5 by the bytes of sval; codes beyond 5
// are never equal.
bool operator==(const Value& value, const Valuerecord& other);
bool operator!=(const Value& value, const Valuerecord& other);

} // namespace RAPI
