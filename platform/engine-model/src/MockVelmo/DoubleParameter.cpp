/*
 * Adapts BaseParameter to doubles: the default test, the copy and the reset work on Double alone,
 * and -0.0 counts as default because it equals 0.0.
 */
#include "MockVelmo/DoubleParameter.h"

namespace MockVelmo {

DoubleParameter::DoubleParameter(const std::string& name, int dimension)
    : BaseParameter(name, dimension, NumericType, 1)
{
}

bool DoubleParameter::isDefault(q7ifc::Value* value)
{
    return value->Double == 0.0;
}

void DoubleParameter::cpyValue(q7ifc::Value* target, q7ifc::Value& source)
{
    target->Double = source.Double;
}

void DoubleParameter::setDefault(q7ifc::Value* value)
{
    value->Double = 0.0;
}

} // namespace MockVelmo
