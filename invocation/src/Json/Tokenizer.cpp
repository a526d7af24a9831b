#include "Json/Tokenizer.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <system_error>

namespace Json {

namespace {

// The code point's UTF-8 bytes appended to out (a surrogate half as the three bytes of its value).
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

// The four hexadecimal digits of a "\u" escape at at, which moves past what it read (up to and
// including a byte that is no hexadecimal digit). REQUIRES: four bytes before the end.
bool decodeHexQuad(const char*& at, unsigned int& value)
{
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

// The words the writers use for non-finite doubles ("inf", "nan", either with a minus); false for
// any other text.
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
    value = std::copysign(value, negative ? -1.0 : 1.0);
    return true;
}

// What "%lf" gives, in the C locale, for a literal whose value lies beyond the range of a double:
// an infinity, zero or a subnormal.
double decodeOutOfRange(const char* begin, const char* end)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(begin, end);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

} // namespace

bool Tokenizer::decodeShortDecimal(Location begin, Location end, double& value)
{
    const char* at = begin;
    const bool negative = *at == '-';
    if (negative)
        ++at;
    std::uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    const char* const integerStart = at;
    for (; at != end && *at >= '0' && *at <= '9'; ++at, ++count)
        digits = digits * 10 + static_cast<unsigned>(*at - '0');
    if (at == integerStart)
        return false;
    if (at != end && *at == '.')
    {
        const char* const fractionStart = ++at;
        for (; at != end && *at >= '0' && *at <= '9'; ++at, ++count)
            digits = digits * 10 + static_cast<unsigned>(*at - '0');
        if (at == fractionStart)
            return false;
        exponent = -static_cast<int>(at - fractionStart);
    }
    if (at != end && (*at == 'e' || *at == 'E'))
    {
        ++at;
        const bool negativeExponent = at != end && *at == '-';
        if (at != end && (*at == '-' || *at == '+'))
            ++at;
        const char* const exponentStart = at;
        int written = 0;
        for (; at != end && *at >= '0' && *at <= '9' && at - exponentStart < 4; ++at)
            written = written * 10 + (*at - '0');
        if (at == exponentStart)
            return false;
        exponent += negativeExponent ? -written : written;
    }
    if (at != end || count > 19 || digits > (static_cast<std::uint64_t>(1) << 53) || exponent < -22 || exponent > 22)
        return false;
    const double integer = static_cast<double>(digits);
    value = exponent < 0 ? integer / exactPowersOfTen[-exponent] : integer * exactPowersOfTen[exponent];
    if (negative)
        value = -value;
    return true;
}

Tokenizer::EscapeError Tokenizer::decodeString(Location current, Location end, std::string* out, Location& errorAt)
{
    while (current != end)
    {
        const Location run = current;
        current = static_cast<Location>(std::memchr(current, '\\', static_cast<std::size_t>(end - current)));
        if (!current)
            current = end;
        if (out)
            out->append(run, current);
        if (current == end)
            break;
        if (++current == end)
        {
            errorAt = current;
            return EscapeError::emptyEscape;
        }
        char decoded;
        switch (*current++)
        {
        case '"':
            decoded = '"';
            break;
        case '/':
            decoded = '/';
            break;
        case '\\':
            decoded = '\\';
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        case 'u':
        {
            unsigned int unicode;
            if (end - current < 4)
            {
                errorAt = current;
                return EscapeError::fourDigits;
            }
            if (!decodeHexQuad(current, unicode))
            {
                errorAt = current;
                return EscapeError::hexDigit;
            }
            if (unicode >= 0xD800 && unicode <= 0xDBFF)
            {
                // The second half must follow as an escape of its own; its value is not checked.
                if (end - current < 6)
                {
                    errorAt = current;
                    return EscapeError::sixCharacters;
                }
                if (*current++ != '\\' || *current++ != 'u')
                {
                    errorAt = current;
                    return EscapeError::secondHalf;
                }
                unsigned int secondHalf;
                if (!decodeHexQuad(current, secondHalf))
                {
                    errorAt = current;
                    return EscapeError::hexDigit;
                }
                unicode = 0x10000 + ((unicode & 0x3FF) << 10) + (secondHalf & 0x3FF);
            }
            if (out)
                appendUtf8(*out, unicode);
            continue;
        }
        default:
            errorAt = current;
            return EscapeError::badEscape;
        }
        if (out)
            *out += decoded;
    }
    return EscapeError::none;
}

bool Tokenizer::decodeDouble(Location begin, Location end, double& number)
{
    // Most doubles start with a digit after the sign: they are valid and no word, so the checks
    // below are left for the rest.
    const Location digits = *begin == '-' ? begin + 1 : begin;
    const bool startsWithDigit = digits != end && isDigit(*digits);
    if (!startsWithDigit && !floatingIsValid(begin, end))
        return false;
    if (startsWithDigit && decodeShortDecimal(begin, end, number))
        return true;
    if (startsWithDigit || !decodeNonFinite(begin, end, number))
    {
        // The longest valid prefix counts, the rest of the token is ignored.
        const std::from_chars_result result = std::from_chars(begin, end, number);
        if (result.ec == std::errc::result_out_of_range)
            number = decodeOutOfRange(begin, result.ptr);
    }
    return true;
}

} // namespace Json
