// Writing engine text into caller-owned buffers, by the rules of the engine interface.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace q7ifc {

// The size of the buffer every caller of APILastError passes.
constexpr std::size_t LastErrorBufferSize = 4096;

// The string protocol of Value and StringRecord: copies min(bufferLength, text length + 1) bytes of
// the text and its terminating zero into buffer (nothing when bufferLength is below 1 or buffer is
// null), then sets bufferLength to the text length + 1, so a caller whose buffer was too small
// reads again with that size.
void copyText(const std::string& text, int& bufferLength, char* buffer);

// APILastError's copy: at most LastErrorBufferSize - 1 bytes of text and a terminating zero; a cut
// that would fall inside a UTF-8 character moves back to that character's start, so the caller
// never gets a broken character. Texts embed client-chosen names, so they can be of any length.
void copyLastErrorText(const std::string& text, char* buffer);

// The engine takes names as writable C texts: a terminated copy of text.
std::vector<char> writableText(const std::string& text);

} // namespace q7ifc
