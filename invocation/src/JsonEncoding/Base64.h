// Base64 text of byte sequences, as the JSON encoding carries them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace JsonEncoding {

// The standard alphabet; a character's position is its 6-bit value.
inline constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The "base64" encoding with the standard alphabet and "=" filling an incomplete last group.
// Stateless; any thread.
class Base64
{
public:
    // Replaces text by the Base64 form of the size bytes at data: 4 characters per started group
    // of 3 bytes, no line breaks; no bytes give the empty text. data may be null when size is 0.
    static void encode(const unsigned char* data, std::size_t size, std::string& text);

    // Replaces bytes by the bytes that text encodes. CR, LF, blank and tab are skipped wherever
    // they stand (wrapped lines decode whole) and the first "=" ends the text; any other character
    // outside the alphabet throws InternalException "invalid Base64 text" (logged), because
    // stopping there would silently drop the bytes after it. A last group of 2 or 3 characters
    // gives 1 or 2 bytes; a single leftover character gives nothing. After a throw bytes holds
    // what was decoded before the bad character.
    static void decode(const std::string& text, std::vector<unsigned char>& bytes);
    static void decode(const char* text, std::size_t length, std::vector<unsigned char>& bytes);
};

} // namespace JsonEncoding
