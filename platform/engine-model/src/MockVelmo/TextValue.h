// Reading the text of a string value handed to a write.
#pragma once

#include "q7ifc/IVelmo.h"

#include <string>

namespace MockVelmo {

// The text of Length - 1 bytes at String, ending early at a zero byte; empty for a null pointer or
// a Length below 2. A string value is the default exactly when this text is empty.
std::string textOf(const q7ifc::Value& value);

} // namespace MockVelmo
