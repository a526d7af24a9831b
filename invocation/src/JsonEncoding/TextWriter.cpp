#include "JsonEncoding/TextWriter.h"

#include "JsonEncoding/TextPool.h"
#include "Json/ValueToString.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

namespace JsonEncoding {

namespace {

constexpr std::size_t noMember = static_cast<std::size_t>(-1);
constexpr char payloadStart[] = "{\"payload\":";

constexpr std::uint64_t tenToTheEighth = 100000000;

// The eight decimal digits of value (below 10^8), leading zeros included, one per byte with the
// first in the lowest byte, each 0 to 9. The halves, the pairs of each half and the digits of each
// pair are split in a few multiplications of the whole word: no division chained through the
// digits. Each step divides by 100 or 10 with a multiply and shift that is exact for the lane's
// range (10486 / 2^20 below 10^4, 103 / 2^10 below 100), and no lane's product reaches the next.
std::uint64_t eightDigits(std::uint64_t value)
{
    std::uint64_t word = value / 10000 | (value % 10000) << 32;
    const std::uint64_t hundreds = ((word * 10486) >> 20) & 0x0000007F0000007FULL;
    word = hundreds | (word - 100 * hundreds) << 16;
    const std::uint64_t tens = ((word * 103) >> 10) & 0x000F000F000F000FULL;
    return tens | (word - 10 * tens) << 8;
}

// Writes the digits of word (from eightDigits) from its first one on: skip of them, then the
// rest. Stores all eight bytes, so eight must fit at at; returns the end of the digits written.
char* storeDigits(char* at, std::uint64_t word, unsigned skip)
{
    word = (word >> (8 * skip)) | 0x3030303030303030ULL;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(at, &word, sizeof(word));
    return at + 8 - skip;
}

// value's digits without leading zeros ("0" for 0).
char* storeShortestDigits(char* at, std::uint64_t value)
{
    const std::uint64_t word = eightDigits(value);
    const unsigned zeros = word == 0 ? 7 : static_cast<unsigned>(__builtin_ctzll(word)) / 8;
    return storeDigits(at, word, zeros);
}

// The decimal text of value as std::to_chars writes it. Writes up to seven bytes beyond the text
// it returns the end of, so the caller keeps 8 bytes more room than the text takes.
template <class Integer>
char* storeDecimal(char* at, Integer value)
{
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0)
    {
        *at++ = '-';
        magnitude = 0 - magnitude;
    }
    if (magnitude < tenToTheEighth)
        return storeShortestDigits(at, magnitude);
    if (magnitude < tenToTheEighth * tenToTheEighth)
        at = storeShortestDigits(at, magnitude / tenToTheEighth);
    else
    {
        at = storeShortestDigits(at, magnitude / (tenToTheEighth * tenToTheEighth));
        at = storeDigits(at, eightDigits(magnitude / tenToTheEighth % tenToTheEighth), 0);
    }
    return storeDigits(at, eightDigits(magnitude % tenToTheEighth), 0);
}

} // namespace

TextWriter::TextWriter(TextPool* pool) : m_pool(pool), m_pendingBegin(0), m_pendingName(0) {}

void TextWriter::reserve(std::size_t extra)
{
    if (extra <= m_text.capacity() - m_text.size())
        return;
    if (m_pool)
        m_pool->grow(m_text, m_text.size() + extra);
    else
        m_text.reserve(std::max(m_text.size() + extra, 2 * m_text.capacity()));
}

void TextWriter::begin()
{
    m_text.assign(payloadStart);
    m_names.clear();
    m_members.clear();
    m_frames.clear();
    m_frames.push_back(Frame{Kind::Object, m_text.size(), 0, 0, noMember, 0, 0, 0});
    m_text += '{';
}

void TextWriter::member(const char* name)
{
    assert(open() && m_frames.back().kind == Kind::Object);
    m_pendingBegin = m_text.size();
    m_pendingName = m_names.size();
    m_names.append(name, std::strlen(name) + 1);
    Json::appendQuotedString(m_text, name);
    m_text += ':';
}

void TextWriter::endMember()
{
    placeMember(m_pendingBegin, m_pendingName);
}

void TextWriter::placeMember(std::size_t begin, std::size_t nameAt)
{
    m_text += ',';
    std::size_t end = m_text.size();
    const Frame& object = m_frames.back();
    assert(object.kind == Kind::Object);
    const char* const key = name(nameAt);
    auto first = m_members.begin() + static_cast<std::ptrdiff_t>(object.members);
    auto at = std::lower_bound(first, m_members.end(), key, [this](const Member& member, const char* key) {
        return std::strcmp(name(member.name), key) < 0;
    });
    if (at != m_members.end() && std::strcmp(name(at->name), key) == 0)
    {
        // Written again: the earlier value goes, and everything after it moves up.
        const std::size_t length = at->end - at->begin;
        m_text.erase(at->begin, length);
        for (auto later = at + 1; later != m_members.end(); ++later)
        {
            later->begin -= length;
            later->end -= length;
        }
        begin -= length;
        end -= length;
        at = m_members.erase(at);
    }
    if (at == m_members.end())
    {
        m_members.push_back(Member{nameAt, begin, end});
        return;
    }
    // Out of order: the new member moves in front of the later ones. The shorter of the two is set
    // aside and the other slides over in one move: a rotation in place would swap every byte of a
    // large array one by one.
    const std::size_t length = end - begin;
    const std::size_t place = at->begin;
    const std::size_t later = begin - place;
    char* const text = &m_text[0];
    if (later <= length)
    {
        const std::string aside(text + place, later);
        std::memmove(text + place, text + begin, length);
        std::memcpy(text + place + length, aside.data(), later);
    }
    else
    {
        const std::string aside(text + begin, length);
        std::memmove(text + place + length, text + place, later);
        std::memcpy(text + place, aside.data(), length);
    }
    for (auto later = at; later != m_members.end(); ++later)
    {
        later->begin += length;
        later->end += length;
    }
    m_members.insert(at, Member{nameAt, place, place + length});
}

void TextWriter::openRecord()
{
    assert(open());
    m_frames.push_back(
        Frame{Kind::Object, m_text.size(), m_members.size(), m_names.size(), m_pendingBegin, m_pendingName, 0, 0});
    m_text += '{';
}

void TextWriter::openRecordSequence(std::uint64_t count)
{
    assert(open());
    if (count == 0)
    {
        m_text.append("[]", 2);
        endMember();
        return;
    }
    m_frames.push_back(Frame{Kind::Sequence, m_text.size(), m_members.size(), m_names.size(), m_pendingBegin,
                             m_pendingName, 0, count});
    m_text += '[';
}

void TextWriter::openElement()
{
    assert(open() && m_frames.back().kind == Kind::Sequence);
    m_frames.push_back(Frame{Kind::Object, m_text.size(), m_members.size(), m_names.size(), noMember, 0, 0, 0});
    m_text += '{';
}

void TextWriter::closeObjectText(const Frame& frame)
{
    if (m_members.size() == frame.members)
    {
        // Nothing written: null, as the tree leaves it.
        m_text.resize(frame.start);
        m_text.append("null", 4);
        return;
    }
    // Every member ends with its ',': the last one's becomes the closing brace.
    m_text.back() = '}';
}

void TextWriter::closeRecord()
{
    assert(m_frames.size() > 1 && m_frames.back().kind == Kind::Object);
    const Frame frame = m_frames.back();
    closeObjectText(frame);
    m_members.resize(frame.members);
    m_names.resize(frame.names);
    m_frames.pop_back();
    endValueOf(frame);
}

void TextWriter::endValueOf(const Frame& frame)
{
    if (frame.memberBegin != noMember)
    {
        placeMember(frame.memberBegin, frame.memberName);
        return;
    }
    endElement();
}

std::string& TextWriter::element()
{
    assert(open() && m_frames.back().kind == Kind::Sequence);
    return m_text;
}

void TextWriter::endElement()
{
    Frame& sequence = m_frames.back();
    assert(sequence.kind == Kind::Sequence);
    m_text += ',';
    if (++sequence.index < sequence.count)
        return;
    m_text.back() = ']';
    const Frame done = sequence;
    m_names.resize(done.names);
    m_frames.pop_back();
    endValueOf(done);
}

TextWriter::Mark TextWriter::mark() const
{
    return Mark{m_frames.size(), m_text.size(), m_names.size(), m_members.size(), m_pendingBegin, m_pendingName};
}

void TextWriter::rollback(const Mark& mark)
{
    // Everything after the mark lies at the end of the text and of each stack.
    m_frames.resize(mark.frames);
    m_text.resize(mark.text);
    m_names.resize(mark.names);
    m_members.resize(mark.members);
    m_pendingBegin = mark.pendingBegin;
    m_pendingName = mark.pendingName;
}

void TextWriter::finish(std::string& out)
{
    assert(open());
    while (m_frames.size() > 1)
    {
        Frame& top = m_frames.back();
        if (top.kind == Kind::Object)
        {
            closeRecord();
            continue;
        }
        // Elements announced but never written stay null, as the tree's array holds them; the
        // last one closes the sequence.
        m_frames.push_back(Frame{Kind::Object, m_text.size(), m_members.size(), m_names.size(), noMember, 0, 0, 0});
        m_text += '{';
    }
    closeObjectText(m_frames.back());
    m_text.append("}\n", 2);
    out.swap(m_text);
    m_text.clear();
    m_names.clear();
    m_members.clear();
    m_frames.clear();
}

template <class Integer>
void TextWriter::appendIntegerArray(const Integer* values, std::size_t count)
{
    // Written in chunks on the stack: an append per element costs more than its digits.
    // The widest element: its digits, sign and ',', and the bytes storeDecimal writes beyond them.
    constexpr std::ptrdiff_t widest = std::numeric_limits<Integer>::digits10 + 3 + 8;
    char chunk[4096];
    char* const chunkEnd = chunk + sizeof(chunk);
    char* at = chunk;
    std::size_t written = 0; // bytes of the array appended before this chunk
    auto flush = [&](const Integer* next) {
        const std::size_t bytes = static_cast<std::size_t>(at - chunk);
        if (bytes > m_text.capacity() - m_text.size())
        {
            // The integers so far are the best guess of the width of the rest.
            const std::size_t done = static_cast<std::size_t>(next - values);
            const std::size_t left = count - done;
            std::size_t rest = 0;
            if (left > 0 && done > 0)
                rest = static_cast<std::size_t>(static_cast<double>(written + bytes) / static_cast<double>(done) *
                                                static_cast<double>(left)) +
                       1;
            reserve(bytes + rest);
        }
        m_text.append(chunk, bytes);
        written += bytes;
        at = chunk;
    };
    *at++ = '[';
    for (const Integer* value = values; value != values + count; ++value)
    {
        if (chunkEnd - at < widest)
            flush(value);
        at = storeDecimal(at, *value);
        *at++ = ',';
    }
    // The last ',' becomes the ']'.
    if (count > 0)
        --at;
    *at++ = ']';
    flush(values + count);
}

template void TextWriter::appendIntegerArray(const short*, std::size_t);
template void TextWriter::appendIntegerArray(const int*, std::size_t);
template void TextWriter::appendIntegerArray(const long*, std::size_t);

} // namespace JsonEncoding
