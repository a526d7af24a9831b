/*
 * Copies std::string text into caller-owned C buffers, cutting it to fit, or into a writable,
 * zero-terminated vector.
 */
#include "q7ifc/TextCopy.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace q7ifc {

void copyText(const std::string& text, int& bufferLength, char* buffer)
{
    const std::size_t needed = text.size() + 1;
    if (buffer && bufferLength > 0)
        std::memcpy(buffer, text.c_str(), std::min(needed, static_cast<std::size_t>(bufferLength)));
    // Reports the full size even after a cut: "abc" gives 4 although a 3-byte buffer received only
    // its letters, without the terminator.
    bufferLength = static_cast<int>(std::min<std::size_t>(needed, INT_MAX));
}

void copyLastErrorText(const std::string& text, char* buffer)
{
    if (!buffer)
        return;
    std::size_t length = text.size();
    if (length > LastErrorBufferSize - 1)
    {
        // One byte stays reserved for the terminator; text[length] is then the first dropped byte.
        length = LastErrorBufferSize - 1;
        // Continuation bytes are 10xxxxxx: step back over them to the start of the cut character.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

std::vector<char> writableText(const std::string& text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

} // namespace q7ifc
