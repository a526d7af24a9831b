/*
 * Adapts BaseParameter to whole numbers, used for integers and booleans alike, with Int as the
 * value that counts.
 */
#include "MockVelmo/IntParameter.h"

namespace MockVelmo {

IntParameter::IntParameter(const std::string& name, int dimension, int storage)
    : BaseParameter(name, dimension, NumericType, storage)
{
}

bool IntParameter::isDefault(q7ifc::Value* value)
{
    return value->Int == 0;
}

void IntParameter::cpyValue(q7ifc::Value* target, q7ifc::Value& source)
{
    target->Double = 0.0;
    target->Int = source.Int;
}

q7ifc::Value IntParameter::storedForm(q7ifc::Value& value, bool, int*)
{
    // Starting from an empty value drops whatever else the caller's value carried; no range is
    // checked, so error stays unused.
    q7ifc::Value stored = {};
    stored.Int = value.Int;
    return stored;
}

void IntParameter::setDefault(q7ifc::Value* value)
{
    value->Double = 0.0;
}

} // namespace MockVelmo
