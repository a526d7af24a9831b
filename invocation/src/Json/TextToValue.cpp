/*
 * Converts small pieces of JSON text: code points to UTF-8, four hexadecimal digits to a number,
 * and number words or literals to doubles. Apart from one cached C locale the functions keep no
 * state.
 */
#include "Json/TextToValue.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace Json {

// The low bits go out in groups of six, the rest in the lead byte: 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, unsigned int codePoint)
{
    char bytes[4];
    std::size_t length;
    if (codePoint < 0x80)
    {
        bytes[0] = static_cast<char>(codePoint);
        length = 1;
    }
    else if (codePoint < 0x800)
    {
        bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        length = 2;
    }
    else if (codePoint < 0x10000)
    {
        bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        length = 3;
    }
    else
    {
        bytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
        bytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
        length = 4;
    }
    out.append(bytes, length);
}

// With fewer than four bytes left, nothing is moved or stored. After a bad digit, at stands just
// past it. "00e9" gives 233.
bool decodeHexQuad(const char*& at, const char* end, unsigned int& value)
{
    if (end - at < 4)
        return false;
    value = 0;
    for (int index = 0; index < 4; ++index)
    {
        const char c = *at++;
        value *= 16;
        if (c >= '0' && c <= '9')
            value += static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value += static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value += static_cast<unsigned int>(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

bool decodeNonFinite(const char* begin, const char* end, double& value)
{
    const bool negative = begin != end && *begin == '-';
    const char* word = negative ? begin + 1 : begin;
    if (end - word != 3)
        return false;
    if (std::memcmp(word, "inf", 3) == 0)
        value = HUGE_VAL;
    else if (std::memcmp(word, "nan", 3) == 0)
        value = NAN;
    else
        return false;
    // Applied to both words, so that "-nan" carries its sign bit too.
    value = std::copysign(value, negative ? -1.0 : 1.0);
    return true;
}

double decodeOutOfRange(const char* begin, const char* end)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs terminated text, which a range does not promise. The C locale keeps '.' as
    // the decimal point whatever the program's locale is.
    const std::string text(begin, end);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

} // namespace Json
