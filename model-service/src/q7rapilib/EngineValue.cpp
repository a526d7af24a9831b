/*
 * Turns the engine's numeric data kinds into the byte sizes, block lengths and record codes used
 * for sending, and copies single values into records; no state is kept between calls.
 */
#include "q7rapilib/EngineValue.h"

#include "RAPI/Value.h"

#include <cstdint>

namespace q7rapilib {

int valueSize(int type, int dimension)
{
    switch (type)
    {
    case 34:
    case 36:
        return 4;
    case 35:
    case 37:
        return 8;
    case 17:
    case 18:
    case 20:
        return dimension == 0 ? 4 : -1;
    case 19:
    case 21:
        return dimension == 0 ? 8 : -1;
    default:
        return -1;
    }
}

int iteratorBlockSize(int maxTransmitSize, int type, int dimension)
{
    // Each index takes 4 bytes: kind 35 with dimension 2 needs 4 * 2 + 8 = 16 per entry, so 65536
    // bytes hold 4096.
    const int64_t divisor = 4 * static_cast<int64_t>(dimension) + valueSize(type, dimension);
    // Dimension 0 with a size of -1 gives -1, which must not reach the division.
    if (divisor <= 0)
        return std::max<int64_t>(1, maxTransmitSize);
    return static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(maxTransmitSize) / divisor));
}

int valueCodeOf(int type)
{
    switch (type)
    {
    case 17:
    case 33:
        return RAPI::BoolValue;
    case 18:
    case 34:
        return RAPI::IntValue;
    case 19:
    case 35:
        return RAPI::DoubleValue;
    case 20:
    case 36:
        return RAPI::ElementValue;
    case 21:
    case 37:
        return RAPI::StringValue;
    default:
        return RAPI::NoValue;
    }
}

void convertValue(RAPI::Valuerecord& record, const q7ifc::Value& value)
{
    // The caller sets record.type first; a code not listed leaves the record unchanged.
    switch (record.type)
    {
    case RAPI::DoubleValue:
        record.dval = value.Double;
        break;
    case RAPI::IntValue:
    case RAPI::ElementValue:
    case RAPI::BoolValue:
        record.ival = value.Int;
        break;
    case RAPI::StringValue:
        // Assigning a null pointer to a std::string is undefined behaviour.
        record.sval = value.String ? value.String : "";
        break;
    default:
        break;
    }
}

} // namespace q7rapilib
