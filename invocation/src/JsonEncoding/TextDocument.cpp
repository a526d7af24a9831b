/*
 * Checks a JSON text in one recursive pass and afterwards answers lookups from the text itself.
 * parse runs readValue, which calls readObject and readArray for nested values; these note each
 * container's extent and each object's members as 32-bit offsets from m_begin. Containers are
 * noted in the order of their opening bytes, which lets container find one again by binary search.
 * The reading methods rely on that pass having accepted every string and number, so they only
 * assert that decoding works, and they need the text to stay where it was.
 */
#include "JsonEncoding/TextDocument.h"

#include "Json/Reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace JsonEncoding {

namespace {

using Json::Tokenizer;
using Token = Json::Tokenizer::Token;

// Whether the escapes between the quotes of a string token, begin to end, decode.
bool escapesDecode(const char* begin, const char* end)
{
    const char* errorAt;
    // With no output string the escapes are only checked, so nothing is built for a string that
    // may never be read.
    return Tokenizer::decodeString(begin, end, nullptr, errorAt) == Tokenizer::EscapeError::none;
}

// The bytes between the quotes of a checked string token with its escapes decoded, appended to out.
void decodeChecked(const char* begin, const char* end, std::string& out)
{
    const char* errorAt;
    const Tokenizer::EscapeError error = Tokenizer::decodeString(begin, end, &out, errorAt);
    assert(error == Tokenizer::EscapeError::none);
    (void)error;
}

} // namespace

TextDocument::TextDocument() : m_begin(nullptr), m_end(nullptr), m_root{Kind::Null, 0, 0}, m_lastContainer(0) {}

bool TextDocument::parse(const char* begin, const char* end)
{
    m_begin = begin;
    m_end = end;
    m_tokens.reset(begin, end);
    m_root = Item{Kind::Null, 0, 0};
    m_containers.clear();
    m_members.clear();
    m_open.clear();
    // Offsets, the end offset included, are held in 32 bits, so the longest text taken has
    // 4294967294 bytes.
    if (static_cast<std::uint64_t>(end - begin) >= std::numeric_limits<std::uint32_t>::max())
        return false;
    // Whatever follows the root value is ignored, as the reader ignores it.
    if (readValue(0, m_root))
        return true;
    // The read functions return false from any depth without undoing what they noted, so this one
    // cleanup serves all of them.
    m_root = Item{Kind::Null, 0, 0};
    m_containers.clear();
    m_members.clear();
    m_open.clear();
    return false;
}

// depth is the number of containers around the value. item is written only on success, and the
// tokenizer then stands just after the value.
bool TextDocument::readValue(int depth, Item& item)
{
    Token token;
    // Numbers are only scanned: value reads the one asked for from its text.
    if (!m_tokens.scanStringOrNumberToken(token))
        m_tokens.readTokenSkippingComments(token);
    switch (token.type_)
    {
    case Tokenizer::tokenObjectBegin:
        return readObject(token.start_, depth, item);
    case Tokenizer::tokenArrayBegin:
        return readArray(token.start_, depth, item);
    case Tokenizer::tokenNumber:
        if (!m_tokens.numberIsValid(token))
            return false;
        break;
    // Bad escapes must be refused here, because decodeChecked later has no way to report them.
    case Tokenizer::tokenString:
        if (m_tokens.stringHasEscapes() && !escapesDecode(token.start_ + 1, token.end_ - 1))
            return false;
        break;
    case Tokenizer::tokenTrue:
    case Tokenizer::tokenFalse:
    case Tokenizer::tokenNull:
        break;
    // A stray closing bracket, a separator or the end of the text lands here, since none of them
    // can start a value.
    default:
        return false;
    }
    // Only scalars get this far: itemAt would look up a container's end, which is known only after
    // readObject or readArray has finished.
    item = itemAt(token);
    return true;
}

bool TextDocument::readObject(const char* start, int depth, Item& item)
{
    if (depth >= Json::Reader::maxDepth)
        return false;
    // The entry is made before any nested one to keep m_containers sorted by opening byte. It is
    // kept as an index, since nested containers may make the vector reallocate.
    const std::size_t slot = m_containers.size();
    m_containers.push_back(Container{offset(start), 0, 0, 0});
    // m_open serves as a stack shared by all nesting levels; this object's members are those above
    // this mark.
    const std::size_t open = m_open.size();
    bool lastNameEmpty = true; // no member yet, or the last one was named ""
    for (;;)
    {
        Token name;
        if (m_tokens.nextCharacterIs('"'))
            m_tokens.readStringToken(name);
        else
            m_tokens.readTokenSkippingComments(name);
        // A closing brace is taken where a name is due only at the start or after a member named
        // "". So {"":1,} is accepted, while {"a":1,} meets the brace with lastNameEmpty false and
        // is refused below.
        if (name.type_ == Tokenizer::tokenObjectEnd && lastNameEmpty)
            break;
        if (name.type_ != Tokenizer::tokenString)
            return false;
        const char* nameBegin = name.start_ + 1;
        const char* nameEnd = name.end_ - 1;
        // Kept in a variable because the tokenizer goes on to read further tokens before the
        // member is stored.
        const bool escaped = m_tokens.stringHasEscapes();
        if (escaped && !escapesDecode(nameBegin, nameEnd))
            return false;
        lastNameEmpty = nameEnd == nameBegin;
        if (m_tokens.nextCharacterIs(':'))
            m_tokens.skipCharacter();
        else
        {
            Token colon;
            // Comments are not skipped here, so one between a name and its colon makes the text
            // invalid.
            m_tokens.readToken(colon);
            if (colon.type_ != Tokenizer::tokenMemberSeparator)
                return false;
        }
        Member member{offset(nameBegin), offset(nameEnd), escaped, Item{Kind::Null, 0, 0}};
        if (!readValue(depth + 1, member.value))
            return false;
        // A raw NUL byte ends the name for lookups. Escaped names keep their full extent and are
        // cut when member compares them decoded. lastNameEmpty was set from the uncut name, so a
        // name that merely starts with NUL does not count as empty.
        if (!escaped)
            if (const void* nul = std::memchr(nameBegin, '\0', static_cast<std::size_t>(nameEnd - nameBegin)))
                member.nameEnd = offset(static_cast<const char*>(nul));
        // Pushed only after the value is read, when any nested object has already taken its own
        // members off the stack.
        m_open.push_back(member);
        if (m_tokens.nextCharacterIs(','))
        {
            m_tokens.skipCharacter();
            continue;
        }
        Token comma;
        m_tokens.readToken(comma);
        if (comma.type_ != Tokenizer::tokenObjectEnd && comma.type_ != Tokenizer::tokenArraySeparator &&
            comma.type_ != Tokenizer::tokenComment)
            return false;
        // After a comment any token stands for the separator.
        while (comma.type_ == Tokenizer::tokenComment)
            m_tokens.readToken(comma);
        if (comma.type_ == Tokenizer::tokenObjectEnd)
            break;
    }
    // No more containers are added for this object, so a reference is now stable.
    Container& object = m_containers[slot];
    object.end = offset(m_tokens.current());
    object.count = static_cast<std::uint32_t>(m_open.size() - open);
    object.members = static_cast<std::uint32_t>(m_members.size());
    // Moving the members out at the close keeps each object's together. For {"a":{"b":1},"c":2}
    // the inner object closes first, so m_members becomes b, a, c: the inner object has first
    // member 0 and count 1, the outer one first member 1 and count 2.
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
    // Only an array closed at once may lack an element. In [1,] the loop comes round after the
    // comma, readValue meets the bracket and the text is refused.
    if (m_tokens.nextCharacterIs(']'))
        m_tokens.skipCharacter();
    else
        for (;;)
        {
            // Integers written compactly, what a sequence of them is, are checked without a token:
            // in runs a block at a time, then one by one.
            const char* at = m_tokens.current();
            // The call moves at past the last comma it counted, so another element is still due
            // after a run and the loop need not look for a separator.
            if (const std::uint32_t run = countCompactIntegers(at))
            {
                count += run;
                m_tokens.reset(at, m_end);
            }
            if (const char* end = compactIntegerEnd(at))
            {
                ++count;
                // Stepping over the delimiter also covers the closing bracket, so current() is
                // then the array's end. For the text [12,-3] the first literal ends at the comma
                // and the second at the bracket, giving count 2 and end 7.
                m_tokens.reset(end + 1, m_end);
                if (*end == ',')
                    continue;
                break;
            }
            // The element's item is dropped: only the count is kept, and nextElement reads the
            // element again from the text when it is wanted.
            Item element;
            if (!readValue(depth + 1, element))
                return false;
            ++count;
            if (m_tokens.nextCharacterIs(','))
            {
                m_tokens.skipCharacter();
                continue;
            }
            Token token;
            m_tokens.readTokenSkippingComments(token);
            if (token.type_ == Tokenizer::tokenArrayEnd)
                break;
            if (token.type_ != Tokenizer::tokenArraySeparator)
                return false;
        }
    Container& array = m_containers[slot];
    array.end = offset(m_tokens.current());
    array.count = count;
    item = Item{Kind::Array, array.begin, array.end};
    return true;
}

// m_lastContainer is not reset by parse, so it may be left from an earlier text; the bounds check
// and the comparison of begin keep a stale index from giving a wrong entry. It is written even
// though the method is const, so const readers may not run in parallel either.
const TextDocument::Container& TextDocument::container(const Item& item) const
{
    // The fields of a record are looked up one after the other, and the elements of a record
    // sequence follow each other in the text: the container found last, or the one after it, is
    // most often the one asked for.
    for (std::size_t near = m_lastContainer; near < m_containers.size() && near <= m_lastContainer + 1; ++near)
        if (m_containers[near].begin == item.begin)
        {
            m_lastContainer = near;
            return m_containers[near];
        }
    // The order of opening bytes kept by readObject and readArray is what makes this search valid.
    const auto at =
        std::lower_bound(m_containers.begin(), m_containers.end(), item.begin,
                         [](const Container& container, std::uint32_t begin) { return container.begin < begin; });
    assert(at != m_containers.end() && at->begin == item.begin);
    m_lastContainer = static_cast<std::size_t>(at - m_containers.begin());
    return *at;
}

// Not const because escaped names are decoded into m_name, whose memory is reused from one
// comparison to the next. The search runs backwards, so for {"a":1,"a":2} it stops at the value 2.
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
            decodeChecked(m_begin + member.nameBegin, m_begin + member.nameEnd, m_name);
            // strcmp stops at a NUL that an escape produced, which cuts the name as readObject cut
            // the unescaped ones.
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

// For [5,7] at offset 0 the cursor goes from 1 to 3 to 5, each step passing the element and its
// delimiter. It carries no count, so a further call would read beyond the array.
TextDocument::Item TextDocument::element(Cursor& cursor) const
{
    const char* at = m_begin + cursor.at;
    const Item item = nextElement(at);
    cursor.at = offset(at);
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
    {
        Json::Value number;
        const bool decoded = Tokenizer::decodeNumber(m_begin + item.begin, m_begin + item.end, number);
        assert(decoded);
        (void)decoded;
        return number;
    }
    case Kind::String:
    {
        std::string decoded;
        decodeChecked(m_begin + item.begin + 1, m_begin + item.end - 1, decoded);
        return Json::Value(decoded);
    }
    default:
    {
        Json::Value tree;
        // The item runs from the opening byte to just after the closing one, so it is a complete
        // text by itself. The tree is built anew on each call.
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
    decodeChecked(m_begin + item.begin + 1, m_begin + item.end - 1, out);
    const std::size_t nul = out.find('\0');
    if (nul != std::string::npos)
        out.resize(nul);
}

bool TextDocument::plainText(const Item& item, const char*& begin, const char*& end) const
{
    assert(item.kind == Kind::String);
    begin = m_begin + item.begin + 1;
    end = m_begin + item.end - 1;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    // A backslash anywhere refuses the string, even one behind a NUL byte. begin and end are
    // already set by then, and the caller must not use them on false.
    if (std::memchr(begin, '\\', length))
        return false;
    // The range points into the packet's text and has no terminator of its own.
    if (const void* nul = std::memchr(begin, '\0', length))
        end = static_cast<const char*>(nul);
    return true;
}

void TextDocument::number(const Item& item, Tokenizer::Number& out) const
{
    assert(item.kind == Kind::Number);
    // Numbers were checked but not converted by parse, so the conversion happens here, on every
    // call.
    const bool decoded = Tokenizer::decodeNumber(m_begin + item.begin, m_begin + item.end, out);
    assert(decoded);
    (void)decoded;
}

} // namespace JsonEncoding
