/*
 * Turns a value's pointer and length into an owned string, with Length counting a closing zero
 * byte.
 */
#include "MockVelmo/TextValue.h"

#include <cstring>

namespace MockVelmo {

std::string textOf(const q7ifc::Value& value)
{
    if (!value.String || value.Length < 2)
        return std::string();
    return std::string(value.String, strnlen(value.String, static_cast<std::size_t>(value.Length) - 1));
}

} // namespace MockVelmo
