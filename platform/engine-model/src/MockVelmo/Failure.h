// How the mock engine's identifiers report a failed operation.
#pragma once

#include <string>

namespace MockVelmo {

// Sets the engine error code and throws std::runtime_error with the text; the engine interface
// catches it and keeps code and text as its last error. Failures without a code of their own throw
// std::runtime_error directly and leave the code as the caller set it (0).
[[noreturn]] void fail(int& error, int code, const std::string& text);

// Fails with 139 "no tuple given" when an identifier with positions is read, searched or written
// without a tuple: a tuple that names no element lies outside every domain.
void requireTuple(const int* tuple, int& error);

} // namespace MockVelmo
