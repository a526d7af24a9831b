/*
 * Converts bytes to Base64 text and back. Encoding looks characters up in the alphabet; decoding
 * uses a 256-entry table built from that same alphabet at compile time, so the two directions
 * cannot drift apart. Both work on 24-bit groups held in a 32-bit integer and finish an incomplete
 * last group after the main loop.
 */
#include "JsonEncoding/Base64.h"

#include "JsonEncoding/InternalException.h"

#include <array>
#include <cstdint>

namespace JsonEncoding {

namespace {

// The marks start just above 63, the largest 6-bit value, so one comparison with 64 separates data
// from marks.
constexpr std::uint8_t kSkipped = 0x40; // CR, LF, blank, tab
constexpr std::uint8_t kEnd = 0x41;     // "="
constexpr std::uint8_t kInvalid = 0x42;

// The 6-bit value of each byte, or one of the marks above.
constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    // Zero is the value of 'A', so unlisted bytes must be marked explicitly.
    for (auto& entry : table)
        entry = kInvalid;
    for (std::uint8_t value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(base64_chars[value])] = value;
    table['\r'] = kSkipped;
    table['\n'] = kSkipped;
    table[' '] = kSkipped;
    table['\t'] = kSkipped;
    table['='] = kEnd;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = makeDecodeTable();

} // namespace

void Base64::encode(const unsigned char* data, std::size_t size, std::string& text)
{
    // The output is cleared before data is read, so data must not point into text.
    text.clear();
    if (size == 0)
        return;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exactly what the
    // writes below fill.
    text.resize((size + 2) / 3 * 4);
    char* out = &text[0];
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3)
    {
        const std::uint32_t group = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        *out++ = base64_chars[group >> 18];
        *out++ = base64_chars[group >> 12 & 0x3F];
        *out++ = base64_chars[group >> 6 & 0x3F];
        *out++ = base64_chars[group & 0x3F];
    }
    const std::size_t rest = size - i;
    if (rest > 0)
    {
        // Absent bytes count as zero bits: the single byte 0x4D gives 19 and 16, hence "TQ==".
        const std::uint32_t group = std::uint32_t(data[i]) << 16 | (rest == 2 ? std::uint32_t(data[i + 1]) << 8 : 0);
        *out++ = base64_chars[group >> 18];
        *out++ = base64_chars[group >> 12 & 0x3F];
        *out++ = rest == 2 ? base64_chars[group >> 6 & 0x3F] : '=';
        *out++ = '=';
    }
}

void Base64::decode(const std::string& text, std::vector<unsigned char>& bytes)
{
    decode(text.data(), text.size(), bytes);
}

void Base64::decode(const char* text, std::size_t length, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    // Never more than this; skipped characters only make it less.
    bytes.reserve(length / 4 * 3 + 2);
    std::uint32_t group = 0;
    int taken = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(text[i])];
        if (value < 64)
        {
            group = group << 6 | value;
            if (++taken == 4)
            {
                bytes.push_back(static_cast<unsigned char>(group >> 16));
                bytes.push_back(static_cast<unsigned char>(group >> 8));
                bytes.push_back(static_cast<unsigned char>(group));
                group = 0;
                taken = 0;
            }
        }
        else if (value == kEnd)
            break;
        else if (value == kInvalid)
            throw InternalException::fromPeer("invalid Base64 text");
    }
    // The bits beyond the last whole byte are ignored.
    if (taken == 2)
        bytes.push_back(static_cast<unsigned char>(group >> 4));
    else if (taken == 3)
    {
        // Three characters hold 18 bits, two bytes plus 2 spare: "TWE=" gives 79236, hence 77 and
        // 97.
        bytes.push_back(static_cast<unsigned char>(group >> 10));
        bytes.push_back(static_cast<unsigned char>(group >> 2));
    }
}

} // namespace JsonEncoding
