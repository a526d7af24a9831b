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

// "00" to "99", the two digits of each pair at twice its value.
struct DigitPairs
{
    char digits[200];
    constexpr DigitPairs() : digits()
    {
        for (int pair = 0; pair < 100; ++pair)
        {
            digits[2 * pair] = static_cast<char>('0' + pair / 10);
            digits[2 * pair + 1] = static_cast<char>('0' + pair % 10);
        }
    }
};

constexpr DigitPairs digitPairs;

// The digits of a number are taken from the top of a fraction: fraction holds the number divided
// by a power of 100 (or 10 times one) in 32.32 fixed point, rounded up, so that the integer part
// is the leading one or two digits; each multiplication of the fractional part by 100 brings the
// next pair into the integer part. No division chained through the digits, and no step waits for
// another element. The roundings stay below a unit in the last pair for the ranges used below.
inline char* storePair(char* at, std::uint64_t fraction)
{
    std::memcpy(at, digitPairs.digits + 2 * (fraction >> 32), 2);
    return at + 2;
}

inline std::uint64_t nextPair(std::uint64_t fraction)
{
    return (fraction & 0xFFFFFFFFULL) * 100;
}

// The leading digit (odd) or pair (even) of fraction, then Pairs more pairs.
template <int Pairs>
inline char* storeFraction(char* at, std::uint64_t fraction, bool odd)
{
    if (odd)
        *at++ = static_cast<char>('0' + (fraction >> 32));
    else
        at = storePair(at, fraction);
    for (int pair = 0; pair < Pairs; ++pair)
    {
        fraction = nextPair(fraction);
        at = storePair(at, fraction);
    }
    return at;
}

// The digits of value without leading zeros ("0" for 0), as std::to_chars writes them. The
// multipliers are 2^32 / 10^k rounded up (the larger ones scaled up and shifted back, one added
// for the bits shifted out).
inline char* storeDigits(char* at, std::uint32_t value)
{
    if (value < 100)
    {
        if (value < 10)
        {
            *at = static_cast<char>('0' + value);
            return at + 1;
        }
        std::memcpy(at, digitPairs.digits + 2 * value, 2);
        return at + 2;
    }
    if (value < 10000)
        return storeFraction<1>(at, value * 42949673ULL, value < 1000);
    if (value < 1000000)
        return storeFraction<2>(at, value * 429497ULL, value < 100000);
    if (value < tenToTheEighth)
        return storeFraction<3>(at, ((value * 281474977ULL) >> 16) + 1, value < 10000000);
    return storeFraction<4>(at, ((value * 1441151881ULL) >> 25) + 1, value < 10 * tenToTheEighth);
}

// All eight digits of value (below 10^8), leading zeros included.
inline char* storeEightDigits(char* at, std::uint32_t value)
{
    return storeFraction<3>(at, ((value * 281474977ULL) >> 16) + 1, false);
}

// The decimal text of value as std::to_chars writes it.
template <class Integer>
inline char* storeDecimal(char* at, Integer value)
{
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0)
    {
        *at++ = '-';
        magnitude = 0 - magnitude;
    }
    if (magnitude <= 0xFFFFFFFFULL)
        return storeDigits(at, static_cast<std::uint32_t>(magnitude));
    if (magnitude < tenToTheEighth * tenToTheEighth)
        at = storeDigits(at, static_cast<std::uint32_t>(magnitude / tenToTheEighth));
    else
    {
        at = storeDigits(at, static_cast<std::uint32_t>(magnitude / (tenToTheEighth * tenToTheEighth)));
        at = storeEightDigits(at, static_cast<std::uint32_t>(magnitude / tenToTheEighth % tenToTheEighth));
    }
    return storeEightDigits(at, static_cast<std::uint32_t>(magnitude % tenToTheEighth));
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
    constexpr std::ptrdiff_t widest = std::numeric_limits<Integer>::digits10 + 3; // digits, sign and ','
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
