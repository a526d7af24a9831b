/*
 * Keeps element numbers in Int, and tests them against the range set only when a value is turned
 * into its stored form.
 */
#include "MockVelmo/ElementParameter.h"

#include "MockVelmo/Failure.h"
#include "MockVelmo/Set.h"

namespace MockVelmo {

ElementParameter::ElementParameter(const std::string& name, int dimension, Data* range)
    : BaseParameter(name, dimension, ElementType, 2), m_Range(range)
{
}

bool ElementParameter::isDefault(q7ifc::Value* value)
{
    return value->Int == 0;
}

void ElementParameter::cpyValue(q7ifc::Value* target, q7ifc::Value& source)
{
    // Clearing Double first keeps Int intact even if the two share storage.
    target->Double = 0.0;
    target->Int = source.Int;
}

q7ifc::Value ElementParameter::storedForm(q7ifc::Value& value, bool check, int* error)
{
    Set* range = domainSet(m_Range);
    // A missing range set refuses the value just as a missing element does.
    if (check && (!range || !range->contains(value.Int)))
        fail(*error, 144, "element not in range");
    q7ifc::Value stored = {};
    stored.Int = value.Int;
    return stored;
}

Data* ElementParameter::getRange()
{
    return m_Range;
}

} // namespace MockVelmo
