// Plain ASCII text, which every conversion the encoding makes leaves unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ZERB {

// ASCII is the same in UTF-8, in UTF-32 (one unit per byte) and in an ASCII-compatible character
// set, so the writer and reader copy such text instead of running a converter: the bytes are
// exactly what the conversion would give, without its cost and without its temporary buffer.
// Everything else is converted.
namespace AsciiText {

inline char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a character set name is one in which every ASCII byte stands for itself, as in UTF-8:
// UTF-8, ASCII under its usual names (the C locale's is "ANSI_X3.4-1968") and the ISO 8859 family,
// any case. Then ASCII text is the same bytes in that set and on the wire. Sets that reuse ASCII
// bytes (UTF-7, Shift_JIS, EBCDIC, UTF-16) are not listed and are always converted.
inline bool isAsciiCompatibleCharSet(const char* name)
{
    // The length of prefix when name starts with it (any case), else 0.
    const auto prefixed = [name](const char* prefix) -> std::size_t {
        std::size_t i = 0;
        while (prefix[i] && name[i] && lowered(name[i]) == prefix[i])
            ++i;
        return prefix[i] ? 0 : i;
    };
    const char* const wholeNames[] = {"utf8", "utf-8", "ascii", "us-ascii", "ansi_x3.4-1968", "latin1"};
    for (const char* whole : wholeNames)
    {
        const std::size_t length = prefixed(whole);
        if (length && !name[length])
            return true;
    }
    const char* const families[] = {"iso-8859-", "iso8859-", "iso_8859-"};
    for (const char* family : families)
    {
        std::size_t length = prefixed(family);
        if (!length || !name[length])
            continue;
        while (name[length] >= '0' && name[length] <= '9')
            ++length;
        return !name[length];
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
