#include "Json/Reader.h"

#include "Json/TextToValue.h"

#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <system_error>

namespace Json {

namespace {

const char nestingTooDeep[] = "Syntax error: arrays and objects nest deeper than 512 levels.";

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

constexpr CharacterKinds characterKinds;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool containsNewLine(Reader::Location begin, Reader::Location end)
{
    for (; begin < end; ++begin)
        if (*begin == '\n' || *begin == '\r')
            return true;
    return false;
}

} // namespace

Reader::Reader() = default;

Reader::Reader(const Features& features) : features_(features) {}

inline bool Reader::nextCharacterIs(char c)
{
    // Compact text has no blanks: the first character is looked at before any are skipped.
    if (current_ != end_ && *current_ == c)
        return true;
    skipSpaces();
    return current_ != end_ && *current_ == c;
}

bool Reader::parse(const std::string& document, Value& root, bool collectComments)
{
    document_ = document;
    return parse(document_.data(), document_.data() + document_.size(), root, collectComments);
}

bool Reader::parse(std::istream& is, Value& root, bool collectComments)
{
    document_.clear();
    std::getline(is, document_, static_cast<char>(0xFF));
    return parse(document_.data(), document_.data() + document_.size(), root, collectComments);
}

bool Reader::parse(const char* beginDoc, const char* endDoc, Value& root, bool collectComments)
{
    begin_ = beginDoc;
    end_ = endDoc;
    current_ = begin_;
    collectComments_ = collectComments && features_.allowComments_;
    lastValueEnd_ = nullptr;
    lastValue_ = nullptr;
    commentsBefore_.clear();
    errors_.clear();

    bool successful = readValue(root, 0);
    Token token;
    readTokenSkippingComments(token); // whatever follows the value is ignored
    if (collectComments_ && !commentsBefore_.empty())
        root.setComment(commentsBefore_, placeAfter);
    if (features_.strictRoot_ && !root.isArray() && !root.isObject())
    {
        token.type_ = tokenError;
        token.start_ = beginDoc;
        token.end_ = endDoc;
        addError("A valid JSON document must be either an array or an object value.", token);
        return false;
    }
    return successful;
}

bool Reader::readValue(Value& current, int depth)
{
    Token token;
    // Strings and numbers straight from their first character; readToken decides the rest.
    if (nextCharacterIs('"'))
        readStringToken(token);
    else if (current_ != end_ && ((*current_ >= '0' && *current_ <= '9') || *current_ == '-'))
    {
        token.start_ = current_++;
        token.type_ = tokenNumber;
        readNumber();
        token.end_ = current_;
    }
    else
        readTokenSkippingComments(token);
    if (collectComments_ && !commentsBefore_.empty())
    {
        current.setComment(commentsBefore_, placeBefore);
        commentsBefore_.clear();
    }

    bool successful = true;
    switch (token.type_)
    {
    case tokenObjectBegin:
        successful = readObject(current, token, depth);
        break;
    case tokenArrayBegin:
        successful = readArray(current, token, depth);
        break;
    case tokenNumber:
        successful = decodeNumber(token, current);
        break;
    case tokenString:
        successful = decodeString(token, current);
        break;
    case tokenTrue:
        current.assignScalar(typeBoolean, &Value::ValueHolder::bool_, true);
        break;
    case tokenFalse:
        current.assignScalar(typeBoolean, &Value::ValueHolder::bool_, false);
        break;
    case tokenNull:
        current = Value();
        break;
    default:
        return addError("Syntax error: value, object or array expected.", token);
    }

    if (collectComments_)
    {
        lastValueEnd_ = current_;
        lastValue_ = &current;
    }
    return successful;
}

void Reader::readTokenSkippingComments(Token& token)
{
    readToken(token);
    if (features_.allowComments_)
        while (token.type_ == tokenComment)
            readToken(token);
}

bool Reader::expectToken(TokenType type, Token& token, const char* message)
{
    readToken(token);
    if (token.type_ != type)
        return addError(message, token);
    return true;
}

void Reader::readToken(Token& token)
{
    skipSpaces();
    token.start_ = current_;
    bool ok = true;
    char c = current_ == end_ ? '\0' : *current_++;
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
            ok = true;
        }
        break;
    case 'i':
        token.type_ = tokenNumber;
        numberIsFloating_ = true;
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


void Reader::readStringToken(Token& token)
{
    token.start_ = current_++;
    token.type_ = readString() ? tokenString : tokenError;
    token.end_ = current_;
}

void Reader::skipSpaces()
{
    while (current_ != end_ && isBlank(*current_))
        ++current_;
}

bool Reader::match(const char* pattern, int patternLength)
{
    if (end_ - current_ < patternLength || std::memcmp(current_, pattern, patternLength) != 0)
        return false;
    current_ += patternLength;
    return true;
}

bool Reader::readComment()
{
    Location commentBegin = current_ - 1;
    char c = current_ == end_ ? '\0' : *current_++;
    bool successful = false;
    if (c == '*')
        successful = readCStyleComment();
    else if (c == '/')
        successful = readCppStyleComment();
    if (!successful)
        return false;

    // A comment holding a NUL byte is not kept: stored texts end at the first
    // NUL, and the cut comment would leave the styled text unterminated.
    if (collectComments_ && !std::memchr(commentBegin, '\0', static_cast<size_t>(current_ - commentBegin)))
    {
        CommentPlacement placement = placeBefore;
        if (lastValueEnd_ && !containsNewLine(lastValueEnd_, commentBegin) &&
            (c != '*' || !containsNewLine(commentBegin, current_)))
            placement = placeSameLine;
        addComment(commentBegin, current_, placement);
    }
    return true;
}

void Reader::addComment(Location begin, Location end, CommentPlacement placement)
{
    if (placement == placeSameLine)
    {
        lastValue_->setComment(std::string(begin, end), placeSameLine);
        return;
    }
    if (!commentsBefore_.empty())
        commentsBefore_ += '\n';
    commentsBefore_.append(begin, end);
}

bool Reader::readCStyleComment()
{
    while (current_ != end_)
    {
        char c = *current_++;
        if (c == '*' && current_ != end_ && *current_ == '/')
        {
            ++current_;
            return true;
        }
    }
    return false;
}

bool Reader::readCppStyleComment()
{
    while (current_ != end_)
    {
        char c = *current_++;
        if (c == '\n' || c == '\r')
            break;
    }
    return true;
}

void Reader::readNumber()
{
    numberIsFloating_ = false;
    Location p = current_;
    if (p[-1] == '-' && (match("inf", 3) || match("nan", 3)))
    {
        numberIsFloating_ = true;
        return;
    }
    // The integer is accumulated on the way. Every integer a long holds stays an integer, so a long
    // written by any writer reads back as one; only those beyond it become doubles. The magnitude
    // of the most negative long is one more than the largest.
    const bool negative = p[-1] == '-';
    const uint64_t limit = static_cast<uint64_t>(Value::maxLong) + (negative ? 1 : 0);
    uint64_t magnitude = negative ? 0 : static_cast<uint64_t>(p[-1] - '0');
    bool fits = true;
    for (; p != end_ && characterKinds.kind[static_cast<unsigned char>(*p)] == digit; ++p)
    {
        const uint64_t next = static_cast<uint64_t>(*p - '0');
        if (magnitude < static_cast<uint64_t>(Value::maxLong) / 10 || (fits && magnitude <= (limit - next) / 10))
            magnitude = magnitude * 10 + next;
        else
            fits = false;
    }
    numberMagnitude_ = magnitude;
    numberFitsLong_ = fits;
    // A "-" here is never the first character.
    if (p != end_ && characterKinds.kind[static_cast<unsigned char>(*p)] == numberSign)
    {
        numberIsFloating_ = true;
        while (p != end_ && characterKinds.kind[static_cast<unsigned char>(*p)] != other)
            ++p;
    }
    current_ = p;
}

bool Reader::readString()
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
        const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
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
        char c = *p++;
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

bool Reader::readObject(Value& current, Token& tokenStart, int depth)
{
    if (depth >= maxDepth)
        return addError(nestingTooDeep, tokenStart);

    current.assignContainer(typeObject);
    bool lastNameEmpty = true; // no member yet, or the last one was named ""
    Token tokenName;
    for (;;)
    {
        // The usual tokens are taken straight from the next character; readToken decides the rest.
        if (nextCharacterIs('"'))
            readStringToken(tokenName);
        else
        {
            readToken(tokenName);
            while (tokenName.type_ == tokenComment)
                readToken(tokenName);
        }
        if (tokenName.type_ == tokenObjectEnd && lastNameEmpty)
            return true;
        if (tokenName.type_ != tokenString)
            break;

        // A name without escapes is taken from the text as it stands; a stored name ends at its
        // first NUL byte either way.
        const bool nameHasEscapes = stringHasEscapes_;
        Location name = tokenName.start_ + 1;
        size_t nameLength = static_cast<size_t>(tokenName.end_ - 1 - name);
        if (nameHasEscapes)
        {
            if (!decodeString(tokenName, decoded_))
                return recoverFromError(tokenObjectEnd);
            name = decoded_.data();
            nameLength = decoded_.size();
        }
        lastNameEmpty = nameLength == 0;

        if (nextCharacterIs(':'))
            ++current_;
        else
        {
            Token colon;
            readToken(colon);
            if (colon.type_ != tokenMemberSeparator)
                return addErrorAndRecover("Missing ':' after object member name", colon, tokenObjectEnd);
        }

        if (const void* nul = std::memchr(name, '\0', nameLength))
            nameLength = static_cast<size_t>(static_cast<Location>(nul) - name);
        if (!readValue(current.resolveMember(name, nameLength), depth + 1))
            return recoverFromError(tokenObjectEnd);

        if (nextCharacterIs(','))
        {
            ++current_;
            continue;
        }
        if (nextCharacterIs('}'))
        {
            ++current_;
            return true;
        }
        Token comma;
        readToken(comma);
        if (comma.type_ != tokenObjectEnd && comma.type_ != tokenArraySeparator && comma.type_ != tokenComment)
            return addErrorAndRecover("Missing ',' or '}' in object declaration", comma, tokenObjectEnd);
        // After a comment any token stands for the separator.
        while (comma.type_ == tokenComment)
            readToken(comma);
        if (comma.type_ == tokenObjectEnd)
            return true;
    }
    return addErrorAndRecover("Missing '}' or object member name", tokenName, tokenObjectEnd);
}

bool Reader::readArray(Value& current, Token& tokenStart, int depth)
{
    if (depth >= maxDepth)
        return addError(nestingTooDeep, tokenStart);

    current.assignContainer(typeArray);
    skipSpaces();
    if (current_ != end_ && *current_ == ']')
    {
        Token endArray;
        readToken(endArray);
        return true;
    }
    for (unsigned long index = 0;; ++index)
    {
        if (!readValue(current.appendNull(index), depth + 1))
            return recoverFromError(tokenArrayEnd);

        if (nextCharacterIs(','))
        {
            ++current_;
            continue;
        }
        if (nextCharacterIs(']'))
        {
            ++current_;
            return true;
        }
        Token token;
        readToken(token);
        while (token.type_ == tokenComment)
            readToken(token);
        if (token.type_ == tokenArrayEnd)
            return true;
        if (token.type_ != tokenArraySeparator)
            return addErrorAndRecover("Missing ',' or ']' in array declaration", token, tokenArrayEnd);
    }
}

bool Reader::decodeNumber(const Token& token, Value& current)
{
    if (numberIsFloating_ || !numberFitsLong_)
        return decodeDouble(token, current);

    const uint64_t magnitude = numberMagnitude_;
    const int64_t value = *token.start_ != '-' || magnitude == 0 ? static_cast<int64_t>(magnitude)
                                                                  : -static_cast<int64_t>(magnitude - 1) - 1;

    if (value >= 0 && value <= Value::maxByte)
        current.assignScalar(typeByte, &Value::ValueHolder::byte_, static_cast<unsigned char>(value));
    else if (value >= Value::minShort && value <= Value::maxShort)
        current.assignScalar(typeShort, &Value::ValueHolder::short_, static_cast<short>(value));
    else if (value >= Value::minInt && value <= Value::maxInt)
        current.assignScalar(typeInt, &Value::ValueHolder::int_, static_cast<int>(value));
    else
        current.assignScalar(typeLong, &Value::ValueHolder::long_, static_cast<long>(value));
    return true;
}

bool Reader::decodeDouble(const Token& token, Value& current)
{
    double value;
    if (decodeNonFinite(token.start_, token.end_, value))
    {
        current.assignScalar(typeDouble, &Value::ValueHolder::double_, value);
        return true;
    }
    // The longest valid prefix counts, the rest of the token is ignored.
    std::from_chars_result result = std::from_chars(token.start_, token.end_, value);
    if (result.ec == std::errc::invalid_argument)
        return addError("'" + std::string(token.start_, token.end_) + "' is not a number.", token);
    if (result.ec == std::errc::result_out_of_range)
        value = decodeOutOfRange(token.start_, result.ptr);
    current.assignScalar(typeDouble, &Value::ValueHolder::double_, value);
    return true;
}

bool Reader::decodeString(const Token& token, Value& current)
{
    if (!stringHasEscapes_)
    {
        current.assignString(token.start_ + 1, static_cast<size_t>(token.end_ - 1 - (token.start_ + 1)));
        return true;
    }
    if (!decodeString(token, decoded_))
        return false;
    current.assignString(decoded_.data(), decoded_.size());
    return true;
}

bool Reader::decodeString(const Token& token, std::string& decoded)
{
    if (!stringHasEscapes_)
    {
        decoded.clear();
        decoded.append(token.start_ + 1, token.end_ - 1);
        return true;
    }
    decoded.clear();
    Location current = token.start_ + 1; // after the opening quote
    Location end = token.end_ - 1;       // the closing quote
    while (current != end)
    {
        Location run = current;
        while (current != end && *current != '\\')
            ++current;
        decoded.append(run, current);
        if (current == end)
            break;
        if (++current == end)
            return addError("Empty escape sequence in string", token, current);
        char escape = *current++;
        switch (escape)
        {
        case '"':
            decoded += '"';
            break;
        case '/':
            decoded += '/';
            break;
        case '\\':
            decoded += '\\';
            break;
        case 'b':
            decoded += '\b';
            break;
        case 'f':
            decoded += '\f';
            break;
        case 'n':
            decoded += '\n';
            break;
        case 'r':
            decoded += '\r';
            break;
        case 't':
            decoded += '\t';
            break;
        case 'u':
        {
            unsigned int unicode;
            if (!decodeUnicodeCodePoint(token, current, end, unicode))
                return false;
            appendUtf8(decoded, unicode);
            break;
        }
        default:
            return addError("Bad escape sequence in string", token, current);
        }
    }
    return true;
}

bool Reader::decodeUnicodeCodePoint(const Token& token, Location& current, Location end, unsigned int& unicode)
{
    if (!decodeUnicodeEscapeSequence(token, current, end, unicode))
        return false;
    if (unicode < 0xD800 || unicode > 0xDBFF)
        return true;
    if (end - current < 6)
        return addError("additional six characters expected to parse unicode surrogate pair.", token, current);
    if (*current++ == '\\' && *current++ == 'u')
    {
        unsigned int surrogatePair;
        if (!decodeUnicodeEscapeSequence(token, current, end, surrogatePair))
            return false;
        unicode = 0x10000 + ((unicode & 0x3FF) << 10) + (surrogatePair & 0x3FF);
        return true;
    }
    return addError("expecting another \\u token to begin the second half of a unicode surrogate pair", token,
                    current);
}

bool Reader::decodeUnicodeEscapeSequence(const Token& token, Location& current, Location end, unsigned int& unicode)
{
    if (end - current < 4)
        return addError("Bad unicode escape sequence in string: four digits expected.", token, current);
    if (!decodeHexQuad(current, end, unicode))
        return addError("Bad unicode escape sequence in string: hexadecimal digit expected.", token, current);
    return true;
}

bool Reader::addError(const std::string& message, const Token& token, Location extra)
{
    errors_.push_back(ErrorInfo{token, message, extra});
    return false;
}

bool Reader::recoverFromError(TokenType skipUntilToken)
{
    // Only the first error of a nesting chain is kept.
    size_t errorCount = errors_.size();
    Token skip;
    do
        readToken(skip);
    while (skip.type_ != skipUntilToken && skip.type_ != tokenEndOfStream);
    errors_.resize(errorCount);
    return false;
}

bool Reader::addErrorAndRecover(const std::string& message, const Token& token, TokenType skipUntilToken)
{
    addError(message, token);
    return recoverFromError(skipUntilToken);
}

std::string Reader::getLocationLineAndColumn(Location location) const
{
    // A line ends with a line feed, a carriage return, or both in that order.
    Location current = begin_;
    Location lastLineStart = current;
    long long line = 1;
    while (current < location && current != end_)
    {
        char c = *current++;
        if (c == '\r')
        {
            if (current != end_ && *current == '\n')
                ++current;
            lastLineStart = current;
            ++line;
        }
        else if (c == '\n')
        {
            lastLineStart = current;
            ++line;
        }
    }
    long long column = location - lastLineStart + 1;
    return "Line " + std::to_string(line) + ", Column " + std::to_string(column);
}

std::string Reader::getFormatedErrorMessages() const
{
    std::string formatted;
    for (const ErrorInfo& error : errors_)
    {
        formatted += "* " + getLocationLineAndColumn(error.token_.start_) + "\n";
        formatted += "  " + error.message_ + "\n";
        if (error.extra_)
            formatted += "See " + getLocationLineAndColumn(error.extra_) + " for detail.\n";
    }
    return formatted;
}

std::istream& operator>>(std::istream& sin, Value& root)
{
    Reader reader;
    if (!reader.parse(sin, root, true))
        throw std::runtime_error(reader.getFormatedErrorMessages());
    return sin;
}

} // namespace Json
