#include "Json/ValueToString.h"

#include "Json/Value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Json {

namespace {

// Longest text: a sign, 17 digits, the point and "e-308".
constexpr size_t numberBufferSize = 32;

template <class Integer>
void appendInteger(std::string& out, Integer value)
{
    char buffer[numberBufferSize];
    std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

bool sameBits(double a, double b)
{
    uint64_t bitsA;
    uint64_t bitsB;
    std::memcpy(&bitsA, &a, sizeof(a));
    std::memcpy(&bitsB, &b, sizeof(b));
    return bitsA == bitsB;
}

// A finite double as a sign, significant digits and a decimal exponent.
struct DecimalForm
{
    bool negative;
    int precision; // digits used
    char digits[17];
    int exponent;
};

// Reads the "[-]d[.ddd]e±XX" text of std::to_chars in scientific format.
DecimalForm readScientific(const char* text, const char* end)
{
    DecimalForm form;
    form.negative = *text == '-';
    if (form.negative)
        ++text;
    form.precision = 0;
    for (; *text != 'e'; ++text)
        if (*text != '.')
            form.digits[form.precision++] = *text;
    ++text;
    if (*text == '+')
        ++text;
    std::from_chars(text, end, form.exponent);
    return form;
}

// What "%#.<precision>g" writes, followed by the trimming of trailing zeros
// after the point. Returns the end of the text.
char* formatGeneral(char* out, const DecimalForm& form)
{
    const int precision = form.precision;
    const int exponent = form.exponent;
    const char* digits = form.digits;
    char* end = out;
    if (form.negative)
        *end++ = '-';

    if (exponent < -4 || exponent >= precision)
    {
        // The exponent form, which no trimming changes.
        *end++ = digits[0];
        *end++ = '.';
        std::memcpy(end, digits + 1, precision - 1);
        end += precision - 1;
        *end++ = 'e';
        *end++ = exponent < 0 ? '-' : '+';
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10)
            *end++ = '0';
        return std::to_chars(end, end + 3, magnitude).ptr;
    }

    if (exponent >= 0)
    {
        std::memcpy(end, digits, exponent + 1);
        end += exponent + 1;
        *end++ = '.';
        std::memcpy(end, digits + exponent + 1, precision - 1 - exponent);
        end += precision - 1 - exponent;
    }
    else
    {
        *end++ = '0';
        *end++ = '.';
        for (int zero = 1; zero < -exponent; ++zero)
            *end++ = '0';
        std::memcpy(end, digits, precision);
        end += precision;
    }

    if (end[-1] == '.')
        return end - 1; // an integral value: 1000000000000000
    if (end[-1] != '0')
        return end;
    // Cut the zeros after the last other character, keeping one: 1.50, 100.0, 0.10.
    char* last = end - 1;
    while (*last == '0')
        --last;
    return last + 2;
}

char* formatNonFinite(char* out, double value)
{
    const char* word = std::isnan(value) ? "nan" : "inf";
    if (std::signbit(value))
        *out++ = '-';
    std::memcpy(out, word, 3);
    return out + 3;
}

DecimalForm roundedTo(double value, int precision)
{
    char text[numberBufferSize];
    std::to_chars_result result =
        std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific, precision - 1);
    return readScientific(text, result.ptr);
}

// The shortest digits that read back as the value, when they also are the
// value rounded to 17 digits, or to 16 digits padded with zeros.
bool shortestGivesRounding(double value, DecimalForm& form)
{
    char text[numberBufferSize];
    std::to_chars_result result = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific);
    form = readScientific(text, result.ptr);
    if (form.precision == 17)
        return true; // the shortest text is the nearest one of its length
    if (form.precision == 1 && form.digits[0] == '1')
        return false; // a power of ten may stand one decade above the value
    // The shortest text lies within half a unit in the last place of the value.
    // When that unit is below one unit of the 16th digit, the shortest text is
    // also the value rounded to 16 digits.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    int binaryExponent = static_cast<int>((bits >> 52) & 0x7FF);
    binaryExponent = binaryExponent == 0 ? -1022 : binaryExponent - 1023;
    const double log10Of2 = 0.30102999566398119521;
    if ((binaryExponent - 52) * log10Of2 >= form.exponent - 15 - 1e-9)
        return false;
    std::memset(form.digits + form.precision, '0', 16 - form.precision);
    form.precision = 16;
    return true;
}

using uint128 = unsigned __int128;

struct PowersOfTen
{
    constexpr PowersOfTen() : value()
    {
        value[0] = 1;
        for (int k = 1; k < 39; ++k)
            value[k] = value[k - 1] * 10;
    }
    uint128 value[39]; // up to 10^38, the largest below 2^128
};

constexpr PowersOfTen powersOfTen;

// floor(log10(2^power)) for |power| below 1650.
int decimalExponentOfPowerOfTwo(int power)
{
    return power >= 0 ? (power * 78913) >> 18 : -((-power * 78913 + (1 << 18) - 1) >> 18);
}

struct DigitPairs
{
    constexpr DigitPairs() : text()
    {
        for (int pair = 0; pair < 100; ++pair)
        {
            text[2 * pair] = static_cast<char>('0' + pair / 10);
            text[2 * pair + 1] = static_cast<char>('0' + pair % 10);
        }
    }
    char text[200];
};

constexpr DigitPairs digitPairs;

// The 8 decimal digits of value (below 10^8, leading zeros included) at out, two at a time.
void writeEightDigits(char* out, uint32_t value)
{
    for (int at = 6; at >= 0; at -= 2)
    {
        std::memcpy(out + at, digitPairs.text + 2 * (value % 100), 2);
        value /= 100;
    }
}

// Sets form to the precision digits (16 or 17) of digits, which may have been rounded up to
// carried * 10 (9.99… up to 10.0…): then to carried and one exponent above.
void setDigits(DecimalForm& form, uint64_t digits, int precision, int exponent, uint64_t carried)
{
    form.exponent = exponent;
    if (digits == carried * 10)
    {
        digits = carried;
        ++form.exponent;
    }
    form.precision = precision;
    // The lower 16 digits in two groups of 8 with 32-bit arithmetic, a 17th in front.
    const uint64_t upper = digits / 100000000;
    char* const lower = form.digits + precision - 16;
    writeEightDigits(lower + 8, static_cast<uint32_t>(digits - upper * 100000000));
    writeEightDigits(lower, static_cast<uint32_t>(upper % 100000000));
    if (precision == 17)
        form.digits[0] = static_cast<char>('0' + upper / 100000000);
}

// The value rounded to 16 digits, or to 17 when exact and 16 do not read back as the value,
// computed exactly in integers, for normal values from about 1e-21 up to 2^53. One product gives
// the 17 digits and what lies below them; the 16 digits and their distance to the value follow
// from those, so no value is scaled twice.
bool roundInIntegers(double value, bool exact, DecimalForm& form)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const int biasedExponent = static_cast<int>((bits >> 52) & 0x7FF);
    // value = mantissa / 2^shift. Up to 2^122, ten times the remainder below the 16th digit fits
    // 128 bits with room for the comparisons.
    const int shift = 1075 - biasedExponent;
    if (biasedExponent == 0 || shift < 0 || shift > 122)
        return false;
    const uint64_t mantissa = (bits & ((static_cast<uint64_t>(1) << 52) - 1)) | (static_cast<uint64_t>(1) << 52);
    const uint128 one = static_cast<uint128>(1) << shift;
    const uint64_t lowest17 = static_cast<uint64_t>(powersOfTen.value[16]);
    const uint64_t lowest16 = static_cast<uint64_t>(powersOfTen.value[15]);
    // The value lies in [10^exponent, 10^(exponent + 1)) for this estimate or the one above it.
    int exponent = decimalExponentOfPowerOfTwo(biasedExponent - 1023);
    uint64_t quotient = 0;
    uint128 remainder = 0;
    int scale = 0;
    for (int attempt = 0;; ++attempt)
    {
        if (attempt == 3)
            return false;
        scale = 16 - exponent; // the value times 10^scale has 17 digits before the point
        if (scale < 0 || scale > 38)
            return false;
        // product = mantissa * 10^scale, 181 bits at most, as high * 2^128 + low.
        const uint128 power = powersOfTen.value[scale];
        const uint128 lowPart = static_cast<uint128>(mantissa) * static_cast<uint64_t>(power);
        const uint128 highPart = static_cast<uint128>(mantissa) * static_cast<uint64_t>(power >> 64);
        const uint128 low = lowPart + (highPart << 64);
        const uint64_t high = static_cast<uint64_t>(highPart >> 64) + (low < lowPart ? 1 : 0);
        if (shift == 0 && high != 0)
        {
            ++exponent;
            continue;
        }
        const uint128 scaled = shift == 0 ? low : (low >> shift) | (static_cast<uint128>(high) << (128 - shift));
        if (scaled < lowest17)
        {
            --exponent;
            continue;
        }
        if (scaled >= lowest17 * 10)
        {
            ++exponent;
            continue;
        }
        quotient = static_cast<uint64_t>(scaled);
        remainder = low & (one - 1);
        break;
    }
    form.negative = (bits >> 63) != 0;

    // 16 digits: the 17th digit and the remainder are what lies below them, in units of one / 10.
    const uint64_t quotient16 = quotient / 10;
    const uint128 below = (quotient % 10) * one + remainder;
    const uint128 half = 5 * one;
    // Round half to even, as the C library does.
    const bool up = below > half || (below == half && (quotient16 & 1) != 0);
    if (exact)
    {
        // The digits read back as the value when they lie within half a unit in its last place;
        // below a power of two that unit is half as large. A tie goes to the even mantissa.
        const uint128 distance = up ? 10 * one - below : below;
        const bool belowPowerOfTwo = !up && distance != 0 && mantissa == (static_cast<uint64_t>(1) << 52);
        const uint128 reach = distance * (belowPowerOfTwo ? 4 : 2);
        const uint128 power = powersOfTen.value[scale];
        if (!(reach < power || (reach == power && (mantissa & 1) == 0)))
        {
            const uint128 halfUnit = one >> 1;
            const bool up17 = shift > 0 && (remainder > halfUnit || (remainder == halfUnit && (quotient & 1) != 0));
            setDigits(form, quotient + (up17 ? 1 : 0), 17, exponent, lowest17);
            return true;
        }
    }
    setDigits(form, quotient16 + (up ? 1 : 0), 16, exponent, lowest16);
    return true;
}

// exact: 17 digits when 16 do not read back as the same double.
char* formatDouble(char* out, double value, bool exact)
{
    if (!std::isfinite(value))
        return formatNonFinite(out, value);
    DecimalForm form;
    if (roundInIntegers(value, exact, form))
        return formatGeneral(out, form);
    if (exact && shortestGivesRounding(value, form))
        return formatGeneral(out, form);
    form = roundedTo(value, 16);
    if (exact)
    {
        char text[numberBufferSize];
        char* end = formatGeneral(text, form);
        double back;
        std::from_chars(text, end, back);
        if (!sameBits(back, value))
            form = roundedTo(value, 17);
    }
    return formatGeneral(out, form);
}

void appendDouble(std::string& out, double value, bool exact)
{
    char buffer[numberBufferSize];
    char* end = formatDouble(buffer, value, exact);
    out.append(buffer, end);
}

// 0: written as is; 1: escaped; 2: the terminating NUL.
struct EscapeTable
{
    constexpr EscapeTable() : kind()
    {
        kind[0] = 2;
        for (int c = 1; c < 0x20; ++c)
            kind[c] = 1;
        kind[static_cast<unsigned char>('"')] = 1;
        kind[static_cast<unsigned char>('\\')] = 1;
    }
    unsigned char kind[256];
};

constexpr EscapeTable escapeTable;

void appendEscape(std::string& out, unsigned char c)
{
    switch (c)
    {
    case '"':
        out.append("\\\"", 2);
        break;
    case '\\':
        out.append("\\\\", 2);
        break;
    case '\b':
        out.append("\\b", 2);
        break;
    case '\f':
        out.append("\\f", 2);
        break;
    case '\n':
        out.append("\\n", 2);
        break;
    case '\r':
        out.append("\\r", 2);
        break;
    case '\t':
        out.append("\\t", 2);
        break;
    default:
    {
        static const char hex[] = "0123456789ABCDEF";
        char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof(escape));
        break;
    }
    }
}

} // namespace

void appendValueText(std::string& out, unsigned char value)
{
    appendInteger(out, static_cast<unsigned int>(value));
}

void appendValueText(std::string& out, short value)
{
    appendInteger(out, value);
}

void appendValueText(std::string& out, int value)
{
    appendInteger(out, value);
}

void appendValueText(std::string& out, long value)
{
    appendInteger(out, value);
}

void appendValueText(std::string& out, bool value)
{
    if (value)
        out.append("true", 4);
    else
        out.append("false", 5);
}

void appendValueText(std::string& out, double value)
{
    appendDouble(out, value, true);
}

void appendValueText(std::string& out, float value)
{
    appendDouble(out, value, false);
}

std::string valueToString(unsigned char value)
{
    std::string out;
    appendValueText(out, value);
    return out;
}

std::string valueToString(short value)
{
    std::string out;
    appendValueText(out, value);
    return out;
}

std::string valueToString(int value)
{
    std::string out;
    appendValueText(out, value);
    return out;
}

std::string valueToString(long value)
{
    std::string out;
    appendValueText(out, value);
    return out;
}

std::string valueToString(bool value)
{
    return value ? "true" : "false";
}

std::string valueToString(double value)
{
    std::string out;
    appendValueText(out, value);
    return out;
}

std::string valueToString(float value)
{
    std::string out;
    appendValueText(out, value);
    return out;
}

std::string valueToQuotedString(const char* value)
{
    std::string out;
    appendQuotedString(out, value);
    return out;
}

void appendQuotedString(std::string& out, const char* value)
{
    out += '"';
    if (value)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
        for (;;)
        {
            const unsigned char* run = p;
            while (escapeTable.kind[*p] == 0)
                ++p;
            out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
            if (*p == '\0')
                break;
            appendEscape(out, *p++);
        }
    }
    out += '"';
}

void appendScalarText(std::string& out, const Value& value)
{
    switch (value.type())
    {
    case typeNull:
        out.append("null", 4);
        break;
    case typeByte:
        appendValueText(out, value.asByte());
        break;
    case typeShort:
        appendValueText(out, value.asShort());
        break;
    case typeInt:
        appendValueText(out, value.asInt());
        break;
    case typeLong:
        appendValueText(out, value.asLong());
        break;
    case typeFloat:
        appendValueText(out, value.asFloat());
        break;
    case typeDouble:
        appendValueText(out, value.asDouble());
        break;
    case typeBoolean:
        appendValueText(out, value.asBool());
        break;
    case typeString:
        appendQuotedString(out, value.asCString());
        break;
    default:
        break;
    }
}

} // namespace Json
