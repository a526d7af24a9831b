// Plain ASCII text, which every conversion the encoding makes leaves unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ZERB {

// ASCII is the same in UTF-8, in UTF-32 (one unit per byte) and in a UTF-8 character set, so the
// writer and reader copy such text instead of running a converter: the bytes are exactly what the
// conversion would give, without its cost and without its temporary buffer. Everything else is
// converted.
namespace AsciiText {

inline char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a character set name means UTF-8 to the converters ("UTF8", "UTF-8", any case).
inline bool isUtf8CharSet(const char* name)
{
    const char* const spellings[] = {"utf8", "utf-8"};
    for (const char* spelling : spellings)
    {
        std::size_t i = 0;
        while (spelling[i] && name[i] && lowered(name[i]) == spelling[i])
            ++i;
        if (!spelling[i] && !name[i])
            return true;
    }
    return false;
}

inline bool isAscii(const char* data, std::size_t size)
{
    // Eight bytes at a time: ASCII has the top bit of every byte clear. Texts are mostly short, so
    // the rest is read as two overlapping words rather than byte by byte.
    std::uint64_t bits = 0;
    for (; size >= 8; data += 8, size -= 8)
    {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        bits |= word;
    }
    if (size >= 4)
    {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + size - 4, 4);
        bits |= head | tail;
    }
    else
        for (; size > 0; ++data, --size)
            bits |= static_cast<unsigned char>(*data);
    return (bits & 0x8080808080808080ull) == 0;
}

inline bool isAscii(const std::string& text)
{
    return isAscii(text.data(), text.size());
}

inline bool isAscii(const std::wstring& text)
{
    for (const wchar_t unit : text)
        if (static_cast<std::uint32_t>(unit) >= 0x80)
            return false;
    return true;
}

} // namespace AsciiText

} // namespace ZERB
