#include "BinaryEncoding/PacketExtractor.h"

#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/Packet.h"
#include "BinaryEncoding/WireFormat.h"
#include "Encoding/AsciiText.h"
#include "Encoding/VisitAnyValue.h"
#include "ZERB/IRecord.h"
#include "ZERB/TypeInfo.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace BinaryEncoding {

PacketExtractor::PacketExtractor(Packet* packet, const std::vector<ByteBuffer>& chain)
    : m_chain(chain), m_packet(packet), m_index(0), m_pos(nullptr), m_end(nullptr), m_bytesAfter(0)
{
}

PacketExtractor::~PacketExtractor() = default;

void PacketExtractor::init(const char* charset, bool openLater)
{
    m_bytesAfter = 0;
    for (const ByteBuffer& buffer : m_chain)
        m_bytesAfter += static_cast<unsigned long>(buffer.size);
    moveTo(0);
    m_text.init(ZERB::TextDirection::FromUtf8, charset, openLater);
}

void PacketExtractor::moveTo(std::size_t index)
{
    m_index = index;
    if (index >= m_chain.size())
    {
        m_pos = m_end = nullptr;
        m_bytesAfter = 0;
        return;
    }
    const ByteBuffer& buffer = m_chain[index];
    m_pos = buffer.data;
    m_end = buffer.data + buffer.size;
    m_bytesAfter -= static_cast<unsigned long>(buffer.size);
}

void PacketExtractor::exhausted()
{
    throw InternalException::fromPeer("packet buffer exhausted");
}

template <class Take>
void PacketExtractor::takeBytes(unsigned long n, Take take)
{
    unsigned long left = n;
    while (left > 0)
    {
        const unsigned long available = static_cast<unsigned long>(m_end - m_pos);
        if (left <= available)
        {
            take(m_pos, left);
            m_pos += left;
            if (m_pos == m_end)
                moveTo(m_index + 1);
            return;
        }
        if (m_index + 1 >= m_chain.size())
            exhausted();
        if (available > 0)
        {
            take(m_pos, available);
            left -= available;
        }
        moveTo(m_index + 1);
    }
}

void PacketExtractor::getData(void* data, unsigned long const& n)
{
    char* to = static_cast<char*>(data);
    takeBytes(n, [&to](const char* from, unsigned long size) {
        std::memcpy(to, from, size);
        to += size;
    });
}

void PacketExtractor::appendString(std::string& text, unsigned long const& n)
{
    takeBytes(n, [&text](const char* from, unsigned long size) { text.append(from, size); });
}

unsigned long PacketExtractor::getCount(std::size_t minimumSize)
{
    std::uint64_t count;
    get(count);
    if (count > remaining() / minimumSize)
        exhausted();
    return count;
}

template <class T>
void PacketExtractor::getSequence(std::vector<T>& values)
{
    copySequence(values, getCount(sizeof(T)));
}

template <class T>
void PacketExtractor::copySequence(std::vector<T>& values, unsigned long count)
{
    const unsigned long size = count * sizeof(T);
    if (values.size() >= count)
    {
        // Elements to overwrite: one copy straight into them.
        values.resize(count);
        if (size > 0)
            getData(values.data(), size);
        return;
    }
    // Appended piece by piece: sized first, the vector would be filled with zeros only to be
    // overwritten, a second pass over a large block. An element that straddles two buffers is put
    // together on the way.
    values.clear();
    values.reserve(count);
    unsigned char straddling[sizeof(T)];
    std::size_t straddlingSize = 0;
    takeBytes(size, [&values, &straddling, &straddlingSize](const char* from, unsigned long piece) {
        if (straddlingSize > 0)
        {
            const std::size_t rest = std::min<std::size_t>(sizeof(T) - straddlingSize, piece);
            std::memcpy(straddling + straddlingSize, from, rest);
            straddlingSize += rest;
            from += rest;
            piece -= rest;
            if (straddlingSize < sizeof(T))
                return;
            T element;
            std::memcpy(&element, straddling, sizeof(T));
            values.push_back(element);
            straddlingSize = 0;
        }
        // The elements lie unaligned in the buffer; the range is only ever copied as bytes.
        const T* whole = reinterpret_cast<const T*>(from);
        const std::size_t wholeCount = piece / sizeof(T);
        values.insert(values.end(), whole, whole + wholeCount);
        straddlingSize = piece - wholeCount * sizeof(T);
        std::memcpy(straddling, from + wholeCount * sizeof(T), straddlingSize);
    });
}

void PacketExtractor::getBoolSequence(std::vector<bool>& values)
{
    const unsigned long count = getCount(1);
    values.resize(count);
    unsigned char block[512];
    for (unsigned long done = 0; done < count;)
    {
        const unsigned long size = std::min<unsigned long>(sizeof(block), count - done);
        getData(block, size);
        for (unsigned long i = 0; i < size; ++i)
            values[done + i] = block[i] != 0;
        done += size;
    }
}

const char* PacketExtractor::getUtf8(unsigned long& length)
{
    std::uint64_t stored;
    get(stored);
    if (stored > remaining())
        exhausted();
    length = stored;
    // Strictly inside the buffer, so that the reader stays on a buffer with bytes left, as get does.
    if (stored < static_cast<unsigned long>(m_end - m_pos))
    {
        const char* text = m_pos;
        m_pos += stored;
        return text;
    }
    m_utf8.clear();
    if (stored > 0)
        appendString(m_utf8, stored);
    return m_utf8.data();
}

void PacketExtractor::keepUtf8(const char* utf8, unsigned long length)
{
    if (utf8 != m_utf8.data())
        m_utf8.assign(utf8, length);
}

void PacketExtractor::getText(std::string& text)
{
    unsigned long length;
    const char* utf8 = getUtf8(length);
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(utf8, length))
    {
        text.assign(utf8, length);
        return;
    }
    keepUtf8(utf8, length);
    text.clear();
    m_text.narrow().convert(m_utf8, text);
}

void PacketExtractor::getText(std::wstring& text)
{
    unsigned long length;
    const char* utf8 = getUtf8(length);
    if (ZERB::AsciiText::isAscii(utf8, length))
    {
        text.assign(utf8, utf8 + length);
        return;
    }
    keepUtf8(utf8, length);
    text.clear();
    m_text.wide().convert(m_utf8, text);
}

template <class S>
void PacketExtractor::getTextSequence(std::vector<S>& texts)
{
    // Every text takes at least its 8 bytes of length on the wire, so the count is bounded by the
    // bytes the peer sent, and the texts' vector (32 bytes an element) by four times them: sized
    // once, it is not copied and mapped afresh each time it would double.
    // The texts the destination holds are written over, so a vector that is read into again costs
    // no allocation for a text no longer than the one it held.
    const unsigned long count = getCount(WireFormat::countSize);
    texts.resize(count);
    for (S& text : texts)
        getText(text);
}

template <class S>
void PacketExtractor::getAny(ZERB::BasicAny<S>& value, std::size_t depth)
{
    using Any = ZERB::BasicAny<S>;
    using ZERB::TypeInfo;
    unsigned char code;
    get(code);
    if (TypeInfo(code) == TypeInfo(TypeInfo::AnyValue, TypeInfo::Vector) && !Any::isNestingDepthAllowed(depth))
    {
        value.init(TypeInfo());
        throw InternalException::fromPeer("vectors of Any values nest deeper than 512 levels");
    }
    // Gives up the old value and refuses invalid codes, leaving the Any empty.
    value.init(TypeInfo(code));
    // Code 0: the Any stays empty.
    ZERB::visitAnyValue(value, [this, depth](auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same<T, bool>::value)
        {
            unsigned char byte;
            get(byte);
            held = byte != 0;
        }
        else if constexpr (std::is_same<T, std::vector<bool>>::value)
            getBoolSequence(held);
        else if constexpr (std::is_same<T, S>::value)
            getText(held);
        else if constexpr (std::is_same<T, std::vector<S>>::value)
            getTextSequence(held);
        else if constexpr (std::is_same<T, std::vector<Any>>::value)
            getAnySequence(held, depth + 1);
        else if constexpr (std::is_arithmetic<T>::value)
            get(held);
        else
            getSequence(held); // of fixed-width numbers
    });
}

template <class S>
void PacketExtractor::getAnySequence(std::vector<ZERB::BasicAny<S>>& values, std::size_t depth)
{
    // Each element takes at least its code byte, but a count checked against the remaining bytes
    // still promises them to every level of nested vectors at once: the vector grows only with the
    // elements actually read.
    const unsigned long count = getCount(1);
    values.clear();
    for (unsigned long i = 0; i < count; ++i)
    {
        values.emplace_back();
        getAny(values.back(), depth);
    }
}

ZERB::IPacket* PacketExtractor::getPacket() const
{
    return m_packet;
}

void PacketExtractor::enterScope(char const**) {}

void PacketExtractor::leaveScope() {}

void PacketExtractor::extractString(int const&, std::string& value)
{
    getText(value);
}

void PacketExtractor::extractString(int const&, std::wstring& value)
{
    getText(value);
}

void PacketExtractor::extractBool(int const&, bool& value)
{
    unsigned char byte;
    get(byte);
    value = byte != 0;
}

void PacketExtractor::extractByte(int const&, unsigned char& value)
{
    get(value);
}

void PacketExtractor::extractShort(int const&, short& value)
{
    get(value);
}

void PacketExtractor::extractInt(int const&, int& value)
{
    get(value);
}

void PacketExtractor::extractLong(int const&, long& value)
{
    get(value);
}

void PacketExtractor::extractFloat(int const&, float& value)
{
    get(value);
}

void PacketExtractor::extractDouble(int const&, double& value)
{
    get(value);
}

void PacketExtractor::extractRecord(int const&, ZERB::IRecord& record)
{
    record.extractSelf(*this);
}

void PacketExtractor::extractAny(int const&, ZERB::AnyA& value)
{
    getAny(value, 1);
}

void PacketExtractor::extractAny(int const&, ZERB::AnyW& value)
{
    getAny(value, 1);
}

void PacketExtractor::extractStringSequence(int const&, std::vector<std::string>& value)
{
    getTextSequence(value);
}

void PacketExtractor::extractStringSequence(int const&, std::vector<std::wstring>& value)
{
    getTextSequence(value);
}

void PacketExtractor::extractBoolSequence(int const&, std::vector<bool>& value)
{
    getBoolSequence(value);
}

void PacketExtractor::extractByteSequence(int const&, std::vector<unsigned char>& value)
{
    const unsigned long count = getCount(1);
    // The byte sequence that ends a large body was read into a vector of its own: taken whole.
    if (m_packet && m_pos && m_packet->takeTail(value, m_pos, count))
    {
        moveTo(m_chain.size());
        return;
    }
    copySequence(value, count);
    if (m_packet)
        m_packet->countCopiedBodyBytes(count);
}

void PacketExtractor::extractShortSequence(int const&, std::vector<short>& value)
{
    getSequence(value);
}

void PacketExtractor::extractIntSequence(int const&, std::vector<int>& value)
{
    getSequence(value);
}

void PacketExtractor::extractLongSequence(int const&, std::vector<long>& value)
{
    getSequence(value);
}

void PacketExtractor::extractFloatSequence(int const&, std::vector<float>& value)
{
    getSequence(value);
}

void PacketExtractor::extractDoubleSequence(int const&, std::vector<double>& value)
{
    getSequence(value);
}

void PacketExtractor::extractAnySequence(int const&, std::vector<ZERB::AnyA>& value)
{
    getAnySequence(value, 1);
}

void PacketExtractor::extractAnySequence(int const&, std::vector<ZERB::AnyW>& value)
{
    getAnySequence(value, 1);
}

void PacketExtractor::extractRecordSequenceHeader(int const&, unsigned long& count)
{
    std::uint64_t stored;
    get(stored);
    if (stored > remaining() + maxRecordsBeyondBytes)
        exhausted();
    count = stored;
}

void PacketExtractor::extractRecordSequenceElem(ZERB::IRecord& element)
{
    element.extractSelf(*this);
}

} // namespace BinaryEncoding
