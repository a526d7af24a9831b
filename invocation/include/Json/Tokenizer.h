// The one scanner of JSON text: Json::Reader builds its trees from its tokens, and the JSON packet
// encoding checks received text and reads values from it in place with it, so the two never differ
// on where a token ends or what it stands for.
#pragma once

#include "Json/Value.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Json {

// Cuts text into tokens, reading it in place. Blanks (space, tab, carriage return, line feed) are
// skipped before every token; then the first character decides:
//   end of text, or a NUL byte     end of text
//   { } [ ] , :                    that punctuation
//   "                              a string, to the next quote no backslash takes with it
//   - or a digit                   a number, over digits, ".", "e", "E", "+" and "-"; "-inf" and
//                                  "-nan" whole
//   t f n                          true, false, null, when the rest of the word follows ("nan" is a
//                                  number)
//   i                              the number "inf"
//   /                              a comment: "//" to a line break (included) or the end, "/*" to
//                                  the first "*/"
// and anything else, or an unterminated string or "/*" comment, is an error token. Comments are
// tokens: what to do with them is the caller's choice.
//
// The text is borrowed and must stay unchanged while tokens are read and decoded. A tokenizer is
// used by one thread at a time.
class Tokenizer
{
public:
    using Location = const char*;

    enum TokenType
    {
        tokenEndOfStream = 0,
        tokenObjectBegin,
        tokenObjectEnd,
        tokenArrayBegin,
        tokenArrayEnd,
        tokenString,
        tokenNumber,
        tokenTrue,
        tokenFalse,
        tokenNull,
        tokenArraySeparator,
        tokenMemberSeparator,
        tokenComment,
        tokenError
    };

    // A token: its kind, its first byte and the byte after it.
    struct Token
    {
        TokenType type_;
        Location start_;
        Location end_;
    };

    // Why the escapes of a string token cannot be decoded.
    enum class EscapeError : unsigned char
    {
        none,
        emptyEscape,   // a backslash just before the closing quote
        badEscape,     // a letter that is no escape
        fourDigits,    // fewer than four characters after "\u"
        hexDigit,      // a "\u" escape with a character that is no hexadecimal digit
        sixCharacters, // fewer than six characters after the first half of a surrogate pair
        secondHalf,    // the first half of a surrogate pair not followed by "\u"
    };

    Tokenizer() = default;
    Tokenizer(Location begin, Location end) : current_(begin), end_(end) {}

    // Reads from begin on.
    void reset(Location begin, Location end)
    {
        current_ = begin;
        end_ = end;
    }
    // Where the next token is looked for.
    Location current() const { return current_; }

    // The next token after blanks.
    void readToken(Token& token);
    // The same, passing over comment tokens.
    void readTokenSkippingComments(Token& token)
    {
        readToken(token);
        while (token.type_ == tokenComment)
            readToken(token);
    }

    // The quick roads to the usual tokens, for readers that know what may come.
    // Skips blanks; true when the next character is c, which is not consumed (skipCharacter does).
    bool nextCharacterIs(char c)
    {
        // Compact text has no blanks: the first character is looked at before any are skipped.
        if (current_ != end_ && *current_ == c)
            return true;
        skipSpaces();
        return current_ != end_ && *current_ == c;
    }
    // REQUIRES: there is a next character.
    void skipCharacter() { ++current_; }
    // REQUIRES: nextCharacterIs('"').
    void readStringToken(Token& token)
    {
        token.start_ = current_++;
        token.type_ = readString() ? tokenString : tokenError;
        token.end_ = current_;
    }
    // Skips blanks; reads the token after them when it is a string or a number, the two a value
    // is most often, else returns false (for readToken to read it).
    bool readStringOrNumberToken(Token& token) { return readStringOrNumberToken<true>(token); }
    // The same for readers that take a number's value from its text later, if at all
    // (decodeNumber(begin, end)): a number token is only scanned, numberIsValid still holds for
    // it, decodeNumber(token) does not.
    bool scanStringOrNumberToken(Token& token) { return readStringOrNumberToken<false>(token); }

    // Whether the last string token holds a backslash (else its bytes are its text).
    bool stringHasEscapes() const { return stringHasEscapes_; }
    // The text between the quotes of a string token, begin to end, with its escapes decoded,
    // appended to out when out is not null ("\u" escapes as UTF-8, a first half of a surrogate
    // pair joined with the escape after it, whatever that one's value). On an error, errorAt is
    // where it was found and out holds what was decoded before it.
    static EscapeError decodeString(Location begin, Location end, std::string* out, Location& errorAt);

    // Whether the last number token, token, has a number at its start (only a floating literal
    // may not: "-e", "-.").
    bool numberIsValid(const Token& token) const
    {
        return !numberIsFloating_ || floatingIsValid(token.start_, token.end_);
    }
    // Assigns the last number token, token, to value: an integer literal as the smallest of byte,
    // short, int and long that holds it (a negative one never a byte), any other as a double (a
    // floating literal by its longest valid prefix; inf and nan by their words). False, and value
    // unchanged, when the token has no number at its start.
    bool decodeNumber(const Token& token, Value& value) const;
    // The same for text, begin to end, that is one number token whole, as a tokenizer found it.
    static bool decodeNumber(Location begin, Location end, Value& value);

    // A number's value without a Value, for readers that convert it straight to their own type: an
    // integer literal that a long holds as that integer, any other as the double decodeNumber
    // gives it.
    struct Number
    {
        bool integral;
        std::int64_t integer; // when integral
        double floating;      // when not
    };
    // The same as decodeNumber(begin, end, value), into number.
    static bool decodeNumber(Location begin, Location end, Number& number);

private:
    // What a character is to the number scanner: a digit, or one of ".", "e", "E", "+" and "-",
    // which make a number token a floating literal.
    enum CharacterKind : unsigned char
    {
        other = 0,
        numberSign = 1,
        digit = 2
    };
    struct CharacterKinds
    {
        constexpr CharacterKinds() : kind()
        {
            for (int c = '0'; c <= '9'; ++c)
                kind[c] = digit;
            for (unsigned char c : {'.', 'e', 'E', '+', '-'})
                kind[c] = numberSign;
        }
        CharacterKind kind[256];
    };
    static const CharacterKinds characterKinds;

    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static CharacterKind kindOf(char c) { return characterKinds.kind[static_cast<unsigned char>(c)]; }

    void skipSpaces()
    {
        while (current_ != end_ && isBlank(*current_))
            ++current_;
    }

    template <bool withValue>
    bool readStringOrNumberToken(Token& token);
    bool match(const char* pattern, int patternLength);
    bool readComment();
    bool readString();
    // withValue: also the integer literal's magnitude, for decodeNumber(token).
    template <bool withValue = true>
    void readNumber();
    // Accumulates the digits from p on as an integer literal whose first character is p[-1];
    // returns where they end.
    Location readInteger(Location p);
    // Whether a floating literal, begin to end, has a number at its start.
    static bool floatingIsValid(Location begin, Location end)
    {
        Location at = *begin == '-' ? begin + 1 : begin;
        if (at == end)
            return false;
        if (isDigit(*at) || *at == 'i' || *at == 'n')
            return true;
        return end - at >= 2 && at[0] == '.' && isDigit(at[1]);
    }
    // The integer of the last integer literal that fits a long, whose first character is first.
    std::int64_t integerValue(char first) const
    {
        return first != '-' || numberMagnitude_ == 0 ? static_cast<std::int64_t>(numberMagnitude_)
                                                     : -static_cast<std::int64_t>(numberMagnitude_ - 1) - 1;
    }
    // The double of a floating literal, or of an integer literal beyond a long, begin to end.
    static bool decodeDouble(Location begin, Location end, double& number);

    // The usual decimal, digits, a point and digits with no exponent, is decoded while it is
    // scanned: at most 19 digits whose integer a double holds, so that one division by an exact
    // power of ten rounds correctly. Anything else is left to decodeDouble.
    static constexpr std::ptrdiff_t maxShortDecimalDigits = 19;
    static constexpr std::ptrdiff_t maxShortDecimalFraction = 18;
    // The powers of ten that a double holds exactly.
    static constexpr double exactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Digits, a point and an exponent, whole, of at most 19 significant digits whose integer a
    // double holds and with a decimal exponent of at most 22, as number; false for anything else.
    static bool decodeShortDecimal(Location begin, Location end, double& number);
    // After readInteger stopped at the point: takes the fraction when the literal is such a
    // decimal (true, and the token ends there), else leaves everything as it was (false).
    bool readShortFraction(Location point);
    // The value of the short decimal just read, of the sign its text has.
    double shortDecimalValue(bool negative) const;

    Location current_ = nullptr;
    Location end_ = nullptr;
    bool stringHasEscapes_ = false;     // of the last string token read
    bool numberIsFloating_ = false;     // the last number token is not an integer literal
    bool numberFitsLong_ = false;       // ... and its magnitude below fits a long of its sign
    bool numberIsShortDecimal_ = false; // the last number token is decoded: its digits below
    int numberFractionDigits_ = 0;      // ... of which this many follow the point
    std::uint64_t numberMagnitude_ = 0; // of the last integer literal, or a short decimal's digits
};

inline constexpr Tokenizer::CharacterKinds Tokenizer::characterKinds{};

// The scanners are inline: they run for every token of every text.

inline void Tokenizer::readToken(Token& token)
{
    skipSpaces();
    token.start_ = current_;
    bool ok = true;
    const char c = current_ == end_ ? '\0' : *current_++;
    switch (c)
    {
    case '{':
        token.type_ = tokenObjectBegin;
        break;
    case '}':
        token.type_ = tokenObjectEnd;
        break;
    case '[':
        token.type_ = tokenArrayBegin;
        break;
    case ']':
        token.type_ = tokenArrayEnd;
        break;
    case '"':
        token.type_ = tokenString;
        ok = readString();
        break;
    case '/':
        token.type_ = tokenComment;
        ok = readComment();
        break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '-':
        token.type_ = tokenNumber;
        readNumber();
        break;
    case 't':
        token.type_ = tokenTrue;
        ok = match("rue", 3);
        break;
    case 'f':
        token.type_ = tokenFalse;
        ok = match("alse", 4);
        break;
    case 'n':
        token.type_ = tokenNull;
        ok = match("ull", 3);
        if (!ok && match("an", 2))
        {
            token.type_ = tokenNumber;
            numberIsFloating_ = true;
            numberIsShortDecimal_ = false;
            ok = true;
        }
        break;
    case 'i':
        token.type_ = tokenNumber;
        numberIsFloating_ = true;
        numberIsShortDecimal_ = false;
        ok = match("nf", 2);
        break;
    case ',':
        token.type_ = tokenArraySeparator;
        break;
    case ':':
        token.type_ = tokenMemberSeparator;
        break;
    case '\0':
        token.type_ = tokenEndOfStream;
        break;
    default:
        ok = false;
        break;
    }
    if (!ok)
        token.type_ = tokenError;
    token.end_ = current_;
}

inline bool Tokenizer::match(const char* pattern, int patternLength)
{
    if (end_ - current_ < patternLength || std::memcmp(current_, pattern, static_cast<std::size_t>(patternLength)) != 0)
        return false;
    current_ += patternLength;
    return true;
}

inline bool Tokenizer::readComment()
{
    const char c = current_ == end_ ? '\0' : *current_++;
    if (c == '*')
    {
        while (current_ != end_)
            if (*current_++ == '*' && current_ != end_ && *current_ == '/')
            {
                ++current_;
                return true;
            }
        return false;
    }
    if (c != '/')
        return false;
    while (current_ != end_)
    {
        const char next = *current_++;
        if (next == '\n' || next == '\r')
            break;
    }
    return true;
}

template <bool withValue>
inline bool Tokenizer::readStringOrNumberToken(Token& token)
{
    if (nextCharacterIs('"'))
        readStringToken(token);
    else if (current_ != end_ && (isDigit(*current_) || *current_ == '-'))
    {
        token.start_ = current_++;
        token.type_ = tokenNumber;
        readNumber<withValue>();
        token.end_ = current_;
    }
    else
        return false;
    return true;
}

template <bool withValue>
inline void Tokenizer::readNumber()
{
    numberIsFloating_ = false;
    numberIsShortDecimal_ = false;
    if (current_[-1] == '-' && (match("inf", 3) || match("nan", 3)))
    {
        numberIsFloating_ = true;
        return;
    }
    Location p = current_;
    if (withValue)
    {
        p = readInteger(p);
        if (p != end_ && *p == '.' && readShortFraction(p))
            return;
    }
    else
        while (p != end_ && kindOf(*p) == digit)
            ++p;
    // A "-" here is never the first character.
    if (p != end_ && kindOf(*p) == numberSign)
    {
        numberIsFloating_ = true;
        while (p != end_ && kindOf(*p) != other)
            ++p;
    }
    current_ = p;
}

inline Tokenizer::Location Tokenizer::readInteger(Location p)
{
    // Every integer a long holds stays an integer, so a long written by any writer reads back as
    // one; only those beyond it become doubles. The magnitude of the most negative long is one
    // more than the largest.
    const bool negative = p[-1] == '-';
    std::uint64_t magnitude = negative ? 0 : static_cast<std::uint64_t>(p[-1] - '0');
    // Eighteen digits always fit: the checks start after them.
    for (const Location unchecked = end_ - p > 17 ? p + 17 : end_; p != unchecked; ++p)
    {
        const unsigned int next = static_cast<unsigned int>(static_cast<unsigned char>(*p)) - '0';
        if (next > 9)
            break;
        magnitude = magnitude * 10 + next;
    }
    const std::uint64_t limit = static_cast<std::uint64_t>(Value::maxLong) + (negative ? 1 : 0);
    bool fits = true;
    for (; p != end_ && kindOf(*p) == digit; ++p)
    {
        const std::uint64_t next = static_cast<std::uint64_t>(*p - '0');
        if (magnitude < static_cast<std::uint64_t>(Value::maxLong) / 10 || (fits && magnitude <= (limit - next) / 10))
            magnitude = magnitude * 10 + next;
        else
            fits = false;
    }
    numberMagnitude_ = magnitude;
    numberFitsLong_ = fits;
    return p;
}

inline bool Tokenizer::readShortFraction(Location point)
{
    const Location first = current_ - 1;
    const std::ptrdiff_t integerDigits = point - first - (*first == '-' ? 1 : 0);
    if (integerDigits < 1 || !numberFitsLong_)
        return false;
    const Location fraction = point + 1;
    const std::ptrdiff_t room = maxShortDecimalDigits - integerDigits;
    std::uint64_t digits = numberMagnitude_;
    Location p = fraction;
    for (; p != end_ && p - fraction < room && isDigit(*p); ++p)
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
    // An exponent, a digit beyond the room or any other part of a number is the full decoder's.
    if (p == fraction || (p != end_ && kindOf(*p) != other) || digits > (std::uint64_t{1} << 53) ||
        p - fraction > maxShortDecimalFraction)
        return false;
    numberIsFloating_ = true;
    numberIsShortDecimal_ = true;
    numberMagnitude_ = digits;
    numberFractionDigits_ = static_cast<int>(p - fraction);
    current_ = p;
    return true;
}

inline double Tokenizer::shortDecimalValue(bool negative) const
{
    // Both operands are exact doubles, so the one division rounds as the full conversion does.
    const double value = static_cast<double>(numberMagnitude_) / exactPowersOfTen[numberFractionDigits_];
    return negative ? -value : value;
}

inline bool Tokenizer::decodeNumber(const Token& token, Value& value) const
{
    if (numberIsShortDecimal_)
    {
        value.assignScalar(typeDouble, &Value::ValueHolder::double_, shortDecimalValue(*token.start_ == '-'));
        return true;
    }
    if (numberIsFloating_ || !numberFitsLong_)
    {
        double number;
        if (!decodeDouble(token.start_, token.end_, number))
            return false;
        value.assignScalar(typeDouble, &Value::ValueHolder::double_, number);
        return true;
    }
    const std::int64_t integer = integerValue(*token.start_);
    if (integer >= 0 && integer <= Value::maxByte)
        value.assignScalar(typeByte, &Value::ValueHolder::byte_, static_cast<unsigned char>(integer));
    else if (integer >= Value::minShort && integer <= Value::maxShort)
        value.assignScalar(typeShort, &Value::ValueHolder::short_, static_cast<short>(integer));
    else if (integer >= Value::minInt && integer <= Value::maxInt)
        value.assignScalar(typeInt, &Value::ValueHolder::int_, static_cast<int>(integer));
    else
        value.assignScalar(typeLong, &Value::ValueHolder::long_, static_cast<long>(integer));
    return true;
}

inline bool Tokenizer::decodeNumber(Location begin, Location end, Value& value)
{
    Tokenizer tokens(begin, end);
    // Only an integer literal runs in digits to its end.
    tokens.numberIsFloating_ = !(isDigit(*begin) || *begin == '-') || tokens.readInteger(begin + 1) != end;
    return tokens.decodeNumber(Token{tokenNumber, begin, end}, value);
}

inline bool Tokenizer::decodeNumber(Location begin, Location end, Number& number)
{
    Tokenizer tokens(begin, end);
    number.integral =
        (isDigit(*begin) || *begin == '-') && tokens.readInteger(begin + 1) == end && tokens.numberFitsLong_;
    if (number.integral)
    {
        number.integer = tokens.integerValue(*begin);
        return true;
    }
    return decodeDouble(begin, end, number.floating);
}

inline bool Tokenizer::readString()
{
    stringHasEscapes_ = false;
    Location p = current_;
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first quote or backslash.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end_ - p >= 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int found =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (found == 0)
        {
            p += 16;
            continue;
        }
        p += __builtin_ctz(static_cast<unsigned>(found));
        if (*p == '"')
        {
            current_ = p + 1;
            return true;
        }
        break; // an escape: the loop below takes it
    }
#endif
    while (p != end_)
    {
        const char c = *p++;
        if (c == '"')
        {
            current_ = p;
            return true;
        }
        if (c == '\\')
        {
            stringHasEscapes_ = true;
            if (p == end_)
                break;
            ++p; // the escaped character never ends the string
        }
    }
    current_ = p;
    return false;
}

} // namespace Json
