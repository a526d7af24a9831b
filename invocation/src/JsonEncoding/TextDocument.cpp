#include "JsonEncoding/TextDocument.h"

#include "Json/Reader.h"
#include "Json/TextToValue.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace JsonEncoding {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The bytes between the quotes of a string token with its escapes decoded, appended to out when it
// is not null; false for an escape the reader refuses.
bool decodeString(const char* current, const char* end, std::string* out)
{
    while (current != end)
    {
        const char* run = current;
        current = static_cast<const char*>(std::memchr(current, '\\', static_cast<std::size_t>(end - current)));
        if (!current)
            current = end;
        if (out)
            out->append(run, current);
        if (current == end)
            break;
        if (++current == end)
            return false;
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
            if (!Json::decodeHexQuad(current, end, unicode))
                return false;
            if (unicode >= 0xD800 && unicode <= 0xDBFF)
            {
                // The second half of a surrogate pair must follow as an escape of its own.
                if (end - current < 6 || current[0] != '\\' || current[1] != 'u')
                    return false;
                current += 2;
                unsigned int low;
                if (!Json::decodeHexQuad(current, end, low))
                    return false;
                unicode = 0x10000 + ((unicode & 0x3FF) << 10) + (low & 0x3FF);
            }
            if (out)
                Json::appendUtf8(*out, unicode);
            continue;
        }
        default:
            return false;
        }
        if (out)
            *out += decoded;
    }
    return true;
}

// An integer literal: digits after an optional minus; anything else is a double.
bool isIntegerToken(const char* begin, const char* end)
{
    if (*begin == 'i' || *begin == 'n')
        return false;
    for (const char* at = begin + 1; at < end; ++at)
        if (!isDigit(*at))
            return false;
    return true;
}

// Whether from_chars finds a number at the start of a floating token (it takes the longest valid
// prefix): a digit, or a point and a digit, after an optional minus.
bool floatingTokenIsNumber(const char* begin, const char* end)
{
    double ignored;
    if (Json::decodeNonFinite(begin, end, ignored))
        return true;
    const char* at = *begin == '-' ? begin + 1 : begin;
    if (at != end && isDigit(*at))
        return true;
    return end - at >= 2 && at[0] == '.' && isDigit(at[1]);
}

Json::Value doubleValue(const char* begin, const char* end)
{
    double value;
    if (Json::decodeNonFinite(begin, end, value))
        return Json::Value(value);
    const std::from_chars_result result = std::from_chars(begin, end, value);
    if (result.ec == std::errc::result_out_of_range)
        value = Json::decodeOutOfRange(begin, result.ptr);
    return Json::Value(value);
}

// The smallest of byte, short, int and long that holds an integer literal (a negative one never a
// byte); beyond a long it is a double.
Json::Value numberValue(const char* begin, const char* end)
{
    if (!isIntegerToken(begin, end))
        return doubleValue(begin, end);
    const bool negative = *begin == '-';
    const std::uint64_t limit = static_cast<std::uint64_t>(Json::Value::maxLong) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const char* at = negative ? begin + 1 : begin; at != end; ++at)
    {
        const std::uint64_t digit = static_cast<std::uint64_t>(*at - '0');
        if (magnitude > (limit - digit) / 10)
            return doubleValue(begin, end);
        magnitude = magnitude * 10 + digit;
    }
    const std::int64_t value = !negative || magnitude == 0 ? static_cast<std::int64_t>(magnitude)
                                                           : -static_cast<std::int64_t>(magnitude - 1) - 1;
    if (value >= 0 && value <= Json::Value::maxByte)
        return Json::Value(static_cast<unsigned char>(value));
    if (value >= Json::Value::minShort && value <= Json::Value::maxShort)
        return Json::Value(static_cast<short>(value));
    if (value >= Json::Value::minInt && value <= Json::Value::maxInt)
        return Json::Value(static_cast<int>(value));
    return Json::Value(static_cast<long>(value));
}

} // namespace

TextDocument::TextDocument() : m_begin(nullptr), m_end(nullptr), m_current(nullptr), m_root{Kind::Null, 0, 0} {}

bool TextDocument::parse(const char* begin, const char* end)
{
    m_begin = begin;
    m_end = end;
    m_current = begin;
    m_root = Item{Kind::Null, 0, 0};
    m_containers.clear();
    m_members.clear();
    m_open.clear();
    if (static_cast<std::uint64_t>(end - begin) >= std::numeric_limits<std::uint32_t>::max())
        return false;
    // Whatever follows the root value is ignored, as the reader ignores it.
    if (readValue(0, m_root))
        return true;
    m_root = Item{Kind::Null, 0, 0};
    m_containers.clear();
    m_members.clear();
    m_open.clear();
    return false;
}

TextDocument::Token TextDocument::readTokenSkippingComments(const char*& start)
{
    Token token = readToken(start);
    while (token == Token::Comment)
        token = readToken(start);
    return token;
}

TextDocument::Token TextDocument::readToken(const char*& start)
{
    skipSpaces();
    start = m_current;
    const char c = m_current == m_end ? '\0' : *m_current++;
    bool ok = true;
    Token token = Token::Error;
    switch (c)
    {
    case '{':
        token = Token::ObjectBegin;
        break;
    case '}':
        token = Token::ObjectEnd;
        break;
    case '[':
        token = Token::ArrayBegin;
        break;
    case ']':
        token = Token::ArrayEnd;
        break;
    case '"':
        token = Token::String;
        ok = readString();
        break;
    case '/':
        token = Token::Comment;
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
        token = Token::Number;
        readNumber();
        break;
    case 't':
        token = Token::True;
        ok = match("rue", 3);
        break;
    case 'f':
        token = Token::False;
        ok = match("alse", 4);
        break;
    case 'n':
        token = Token::Null;
        ok = match("ull", 3);
        if (!ok && match("an", 2))
        {
            token = Token::Number;
            ok = true;
        }
        break;
    case 'i':
        token = Token::Number;
        ok = match("nf", 2);
        break;
    case ',':
        token = Token::ArraySeparator;
        break;
    case ':':
        token = Token::MemberSeparator;
        break;
    case '\0':
        token = Token::EndOfStream;
        break;
    default:
        ok = false;
        break;
    }
    return ok ? token : Token::Error;
}

void TextDocument::skipSpaces()
{
    while (m_current != m_end && isBlank(*m_current))
        ++m_current;
}

bool TextDocument::match(const char* pattern, std::size_t length)
{
    if (static_cast<std::size_t>(m_end - m_current) < length || std::memcmp(m_current, pattern, length) != 0)
        return false;
    m_current += length;
    return true;
}

bool TextDocument::readComment()
{
    const char c = m_current == m_end ? '\0' : *m_current++;
    if (c == '*')
    {
        while (m_current != m_end)
            if (*m_current++ == '*' && m_current != m_end && *m_current == '/')
            {
                ++m_current;
                return true;
            }
        return false;
    }
    if (c != '/')
        return false;
    while (m_current != m_end)
    {
        const char next = *m_current++;
        if (next == '\n' || next == '\r')
            break;
    }
    return true;
}

bool TextDocument::readString()
{
    while (m_current != m_end)
    {
        const char c = *m_current++;
        if (c == '"')
            return true;
        if (c == '\\')
        {
            if (m_current == m_end)
                break;
            ++m_current; // the escaped character never ends the string
        }
    }
    return false;
}

void TextDocument::readNumber()
{
    if (m_current[-1] == '-' && (match("inf", 3) || match("nan", 3)))
        return;
    while (m_current != m_end)
    {
        const char c = *m_current;
        if (!isDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
            break;
        ++m_current;
    }
}

bool TextDocument::readValue(int depth, Item& item)
{
    const char* start;
    switch (readTokenSkippingComments(start))
    {
    case Token::ObjectBegin:
        return readObject(start, depth, item);
    case Token::ArrayBegin:
        return readArray(start, depth, item);
    case Token::Number:
        if (!isIntegerToken(start, m_current) && !floatingTokenIsNumber(start, m_current))
            return false;
        item = Item{Kind::Number, offset(start), offset(m_current)};
        return true;
    case Token::String:
        if (!decodeString(start + 1, m_current - 1, nullptr))
            return false;
        item = Item{Kind::String, offset(start), offset(m_current)};
        return true;
    case Token::True:
        item = Item{Kind::True, offset(start), offset(m_current)};
        return true;
    case Token::False:
        item = Item{Kind::False, offset(start), offset(m_current)};
        return true;
    case Token::Null:
        item = Item{Kind::Null, offset(start), offset(m_current)};
        return true;
    default:
        return false;
    }
}

bool TextDocument::readObject(const char* start, int depth, Item& item)
{
    if (depth >= Json::Reader::maxDepth)
        return false;
    const std::size_t slot = m_containers.size();
    m_containers.push_back(Container{offset(start), 0, 0, 0});
    const std::size_t open = m_open.size();
    bool lastNameEmpty = true; // no member yet, or the last one was named ""
    for (;;)
    {
        const char* nameStart;
        const Token name = readTokenSkippingComments(nameStart);
        if (name == Token::ObjectEnd && lastNameEmpty)
            break;
        if (name != Token::String)
            return false;
        const char* nameEnd = m_current - 1;
        if (!decodeString(nameStart + 1, nameEnd, nullptr))
            return false;
        lastNameEmpty = nameEnd == nameStart + 1;
        const char* colon;
        if (readToken(colon) != Token::MemberSeparator)
            return false;
        Member member{offset(nameStart + 1), offset(nameEnd), false, Item{Kind::Null, 0, 0}};
        if (!readValue(depth + 1, member.value))
            return false;
        const std::size_t nameLength = member.nameEnd - member.nameBegin;
        member.escaped = std::memchr(nameStart + 1, '\\', nameLength) != nullptr;
        if (!member.escaped)
            if (const void* nul = std::memchr(nameStart + 1, '\0', nameLength))
                member.nameEnd = offset(static_cast<const char*>(nul));
        m_open.push_back(member);
        const char* separator;
        Token comma = readToken(separator);
        if (comma != Token::ObjectEnd && comma != Token::ArraySeparator && comma != Token::Comment)
            return false;
        // After a comment any token stands for the separator.
        while (comma == Token::Comment)
            comma = readToken(separator);
        if (comma == Token::ObjectEnd)
            break;
    }
    Container& object = m_containers[slot];
    object.end = offset(m_current);
    object.count = static_cast<std::uint32_t>(m_open.size() - open);
    object.members = static_cast<std::uint32_t>(m_members.size());
    m_members.insert(m_members.end(), m_open.begin() + static_cast<std::ptrdiff_t>(open), m_open.end());
    m_open.resize(open);
    item = Item{Kind::Object, object.begin, object.end};
    return true;
}

bool TextDocument::readArray(const char* start, int depth, Item& item)
{
    if (depth >= Json::Reader::maxDepth)
        return false;
    const std::size_t slot = m_containers.size();
    m_containers.push_back(Container{offset(start), 0, 0, 0});
    std::uint32_t count = 0;
    skipSpaces();
    if (m_current != m_end && *m_current == ']')
        ++m_current;
    else
        for (;;)
        {
            Item element;
            if (!readValue(depth + 1, element))
                return false;
            ++count;
            const char* separator;
            const Token token = readTokenSkippingComments(separator);
            if (token == Token::ArrayEnd)
                break;
            if (token != Token::ArraySeparator)
                return false;
        }
    Container& array = m_containers[slot];
    array.end = offset(m_current);
    array.count = count;
    item = Item{Kind::Array, array.begin, array.end};
    return true;
}

const TextDocument::Container& TextDocument::container(const Item& item) const
{
    const auto at = std::lower_bound(m_containers.begin(), m_containers.end(), item.begin,
                                     [](const Container& container, std::uint32_t begin) { return container.begin < begin; });
    assert(at != m_containers.end() && at->begin == item.begin);
    return *at;
}

bool TextDocument::member(const Item& object, const char* name, Item& found)
{
    found = Item{Kind::Null, 0, 0};
    if (object.kind != Kind::Object)
        return false;
    const Container& members = container(object);
    const std::size_t length = std::strlen(name);
    // The last of equal names is the one the tree keeps.
    for (std::size_t index = members.members + members.count; index-- > members.members;)
    {
        const Member& member = m_members[index];
        if (member.escaped)
        {
            m_name.clear();
            decodeString(m_begin + member.nameBegin, m_begin + member.nameEnd, &m_name);
            if (std::strcmp(m_name.c_str(), name) != 0)
                continue;
        }
        else if (member.nameEnd - member.nameBegin != length ||
                 std::memcmp(m_begin + member.nameBegin, name, length) != 0)
            continue;
        found = member.value;
        return true;
    }
    return false;
}

std::uint32_t TextDocument::size(const Item& array) const
{
    return array.kind == Kind::Array ? container(array).count : 0;
}

const char* TextDocument::skipBetween(const char* at) const
{
    for (;;)
    {
        while (isBlank(*at))
            ++at;
        if (*at != '/')
            return at;
        if (at[1] == '*')
        {
            at += 2;
            while (!(at[0] == '*' && at[1] == '/'))
                ++at;
            at += 2;
        }
        else
        {
            while (at != m_end && *at != '\n' && *at != '\r')
                ++at;
        }
    }
}

TextDocument::Item TextDocument::itemAt(const char* at) const
{
    const std::uint32_t begin = offset(at);
    switch (*at)
    {
    case '{':
        return Item{Kind::Object, begin, container(Item{Kind::Object, begin, 0}).end};
    case '[':
        return Item{Kind::Array, begin, container(Item{Kind::Array, begin, 0}).end};
    case '"':
    {
        const char* c = at + 1;
        while (*c != '"')
            c += *c == '\\' ? 2 : 1;
        return Item{Kind::String, begin, offset(c + 1)};
    }
    case 't':
        return Item{Kind::True, begin, begin + 4};
    case 'f':
        return Item{Kind::False, begin, begin + 5};
    case 'n':
        return at[1] == 'u' ? Item{Kind::Null, begin, begin + 4} : Item{Kind::Number, begin, begin + 3};
    case 'i':
        return Item{Kind::Number, begin, begin + 3};
    default:
    {
        const char* c = at + 1;
        if (*at == '-' && m_end - c >= 3 && (std::memcmp(c, "inf", 3) == 0 || std::memcmp(c, "nan", 3) == 0))
            return Item{Kind::Number, begin, begin + 4};
        while (c != m_end && (isDigit(*c) || *c == '.' || *c == 'e' || *c == 'E' || *c == '+' || *c == '-'))
            ++c;
        return Item{Kind::Number, begin, offset(c)};
    }
    }
}

TextDocument::Item TextDocument::element(Cursor& cursor) const
{
    const Item item = itemAt(skipBetween(m_begin + cursor.at));
    // Then the ',' or the ']' that ends it.
    cursor.at = offset(skipBetween(m_begin + item.end)) + 1;
    return item;
}

Json::Value TextDocument::value(const Item& item) const
{
    switch (item.kind)
    {
    case Kind::Null:
        return Json::Value();
    case Kind::True:
        return Json::Value(true);
    case Kind::False:
        return Json::Value(false);
    case Kind::Number:
        return numberValue(m_begin + item.begin, m_begin + item.end);
    case Kind::String:
    {
        std::string decoded;
        decodeString(m_begin + item.begin + 1, m_begin + item.end - 1, &decoded);
        return Json::Value(decoded);
    }
    default:
    {
        Json::Value tree;
        const bool parsed = Json::Reader().parse(m_begin + item.begin, m_begin + item.end, tree, false);
        assert(parsed);
        (void)parsed;
        return tree;
    }
    }
}

void TextDocument::text(const Item& item, std::string& out) const
{
    assert(item.kind == Kind::String);
    out.clear();
    decodeString(m_begin + item.begin + 1, m_begin + item.end - 1, &out);
    const std::size_t nul = out.find('\0');
    if (nul != std::string::npos)
        out.resize(nul);
}

} // namespace JsonEncoding
