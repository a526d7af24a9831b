/*
 * Turns typed values into the bytes of a packet body. The insert calls drop the field index and
 * hand over to a few private writers, which end in add or addUtf8 when the current buffer has room
 * and in addData when it has not. Records and Anys call back into the same inserter, so nested
 * content lands inline at the shared write position. Text passes through m_utf8, a scratch string
 * overwritten by each conversion, and init must come before the first text. String sequences
 * written piecewise are counted down in m_textsDue.
 */
#include "BinaryEncoding/PacketInserter.h"

#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/Packet.h"
#include "BinaryEncoding/StreamingCopy.h"
#include "BinaryEncoding/WireFormat.h"
#include "Encoding/AsciiText.h"
#include "Encoding/VisitAnyValue.h"
#include "ZERB/IRecord.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/TypeInfo.h"

#include <cstdint>
#include <type_traits>

namespace BinaryEncoding {

// With both positions null the free room computes as 0, so the first value fails the room test in
// add or addUtf8 and reaches addData, which takes the first buffer. No separate check for a
// missing buffer is needed.
PacketInserter::PacketInserter(Packet* packet, ByteBufferPool* pool, std::vector<ByteBuffer>& chain)
    : m_packet(packet),
      m_pool(pool),
      m_chain(chain),
      m_pos(nullptr),
      m_end(nullptr),
      m_borrowLargeBlocks(false),
      m_textsDue(0)
{
}

PacketInserter::~PacketInserter() = default;

void PacketInserter::init(const char* charset, bool openLater)
{
    m_text.init(ZERB::TextDirection::ToUtf8, charset, openLater);
}

void PacketInserter::appendBuffer()
{
    m_pool->allocAppendOne(m_chain);
    const ByteBuffer& buffer = m_chain.back();
    m_pos = buffer.data;
    m_end = buffer.data + buffer.size;
}

// Fills the current buffer, takes another and repeats. With 4 bytes free and 8-byte buffers, 10
// bytes go as 4, then a new buffer, then 6. When the data exactly fills the room, the loop still
// appends a buffer and ends with a copy of 0 bytes into it, which keeps m_pos below m_end after
// each call.
void PacketInserter::addData(void const* data, unsigned long const& n)
{
    const char* from = static_cast<const char*>(data);
    unsigned long left = n;
    // Decided once from the whole size, so every piece of one block is copied the same way and the
    // closing call below matches the copies made.
    const bool large = n >= streamingCopySize;
    for (;;)
    {
        const unsigned long room = static_cast<unsigned long>(m_end - m_pos);
        if (left < room)
        {
            large ? copyPastCache(m_pos, from, left) : static_cast<void>(std::memcpy(m_pos, from, left));
            m_pos += left;
            break;
        }
        if (room > 0)
        {
            large ? copyPastCache(m_pos, from, room) : static_cast<void>(std::memcpy(m_pos, from, room));
            from += room;
            left -= room;
        }
        appendBuffer();
    }
    // Streaming stores are not ordered with later ones; whoever sends the packet must see them.
    if (large)
        endStreamingCopies();
}

// Widens to 64 bits first, so the count takes 8 bytes on the wire whatever the width of size_t.
void PacketInserter::addCount(std::size_t count)
{
    const std::uint64_t wire = count;
    add(wire);
}

// The count goes first because the reader needs it to know how many elements follow; an empty
// vector is its count alone. Elements are copied as they lie in memory, so T must be a fixed-width
// type without padding.
template <class T>
void PacketInserter::addSequence(const std::vector<T>& values)
{
    addCount(values.size());
    const unsigned long size = values.size() * sizeof(T);
    // With lending on, 16384 four-byte elements make 65536 bytes and are borrowed, while 16383
    // make 65532 and are copied. Borrowed bytes stay in the caller's vector, which must remain
    // alive and unchanged for as long as the packet refers to them.
    if (m_borrowLargeBlocks && size >= borrowedBlockSize && size <= WireFormat::maxBodySize)
        m_packet->appendBorrowed(values.data(), size);
    else if (size > 0)
        addData(values.data(), size);
}

// A vector of bool offers no pointer to its elements, so addSequence cannot serve it. 1000 values
// go out as the 8-byte count, a block of 512 and a rest of 488.
void PacketInserter::addBoolSequence(const std::vector<bool>& values)
{
    addCount(values.size());
    // Packed bits become one byte each, a block at a time.
    unsigned char block[512];
    std::size_t filled = 0;
    for (const bool value : values)
    {
        block[filled++] = value ? 1 : 0;
        if (filled == sizeof(block))
        {
            addData(block, filled);
            filled = 0;
        }
    }
    if (filled > 0)
        addData(block, filled);
}

void PacketInserter::addText(std::string_view text)
{
    // ASCII bytes are already valid UTF-8, so when the charset keeps them unchanged the text is
    // written straight from the caller's memory, with no converter and no copy into m_utf8.
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(text.data(), text.size()))
    {
        addUtf8(text);
        return;
    }
    m_text.narrow().convert(text, m_utf8);
    addUtf8(m_utf8);
}

void PacketInserter::addText(const std::wstring& text)
{
    // Each ASCII wide character fits one char, so plain narrowing loses nothing here; other text
    // needs the converter.
    if (ZERB::AsciiText::isAscii(text))
        m_utf8.assign(text.begin(), text.end());
    else
        m_text.wide().convert(text, m_utf8);
    addUtf8(m_utf8);
}

void PacketInserter::addUtf8(std::string_view utf8)
{
    const std::uint64_t length = utf8.size();
    // A short text and its length fit the current buffer as a rule: one bounds check for both.
    if (static_cast<std::size_t>(m_end - m_pos) > sizeof(length) + utf8.size())
    {
        std::memcpy(m_pos, &length, sizeof(length));
        // An empty view may point at nothing, which memcpy must not be given.
        if (!utf8.empty())
            std::memcpy(m_pos + sizeof(length), utf8.data(), utf8.size());
        m_pos += sizeof(length) + utf8.size();
        return;
    }
    addCount(utf8.size());
    if (!utf8.empty())
        addData(utf8.data(), utf8.size());
}

// Each text carries its own length after the common count: "ab" and "c" take 8 + 10 + 9 = 27
// bytes.
template <class S>
void PacketInserter::addTextSequence(const std::vector<S>& texts)
{
    addCount(texts.size());
    for (const S& text : texts)
        addText(text);
}

// Writes the type code first, since the reader chooses how to read the content by it. The branch
// is picked at compile time for each held type, and the order matters: bool also counts as
// arithmetic and must be caught before that test, and a vector of bool must not fall through to
// addSequence, which needs contiguous elements.
template <class S>
void PacketInserter::addAny(const ZERB::BasicAny<S>& value)
{
    add(value.type().code());
    // An empty Any is its code alone.
    ZERB::visitAnyValue(value, [this](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same<T, bool>::value)
            add(static_cast<unsigned char>(held ? 1 : 0));
        else if constexpr (std::is_same<T, std::vector<bool>>::value)
            addBoolSequence(held);
        else if constexpr (std::is_same<T, S>::value)
            addText(held);
        else if constexpr (std::is_same<T, std::vector<S>>::value)
            addTextSequence(held);
        else if constexpr (std::is_same<T, std::vector<ZERB::BasicAny<S>>>::value)
            addAnySequence(held);
        else if constexpr (std::is_arithmetic<T>::value)
            add(held);
        else
            addSequence(held); // of fixed-width numbers
    });
}

// Calls addAny for each element, which may call back here for nested sequences, so recursion goes
// as deep as the value is nested. Each element has its own type code, so kinds may be mixed.
template <class S>
void PacketInserter::addAnySequence(const std::vector<ZERB::BasicAny<S>>& values)
{
    addCount(values.size());
    for (const ZERB::BasicAny<S>& value : values)
        addAny(value);
}

ZERB::IPacket* PacketInserter::getPacket() const
{
    return m_packet;
}

void PacketInserter::enterScope(char const**) {}

void PacketInserter::leaveScope() {}

void PacketInserter::insertString(int const&, std::string const& value)
{
    addText(value);
}

void PacketInserter::insertString(int const&, std::wstring const& value)
{
    addText(value);
}

void PacketInserter::insertBool(int const&, bool const& value)
{
    // Written as an explicit 0 or 1 in one byte, so the wire does not depend on how the compiler
    // stores a bool.
    add(static_cast<unsigned char>(value ? 1 : 0));
}

void PacketInserter::insertByte(int const&, unsigned char const& value)
{
    add(value);
}

void PacketInserter::insertShort(int const&, short const& value)
{
    add(value);
}

void PacketInserter::insertInt(int const&, int const& value)
{
    add(value);
}

void PacketInserter::insertLong(int const&, long const& value)
{
    add(value);
}

void PacketInserter::insertFloat(int const&, float const& value)
{
    add(value);
}

void PacketInserter::insertDouble(int const&, double const& value)
{
    add(value);
}

void PacketInserter::insertRecord(int const&, ZERB::IRecord const& record)
{
    // The record writes its own fields through this inserter. Nothing marks where it begins or
    // ends, so the reader must extract the same fields in the same order.
    record.insertSelf(*this);
}

void PacketInserter::insertAny(int const&, ZERB::AnyA const& value)
{
    addAny(value);
}

void PacketInserter::insertAny(int const&, ZERB::AnyW const& value)
{
    addAny(value);
}

void PacketInserter::insertStringSequence(int const&, std::vector<std::string> const& value)
{
    addTextSequence(value);
}

void PacketInserter::insertStringSequence(int const&, std::vector<std::wstring> const& value)
{
    addTextSequence(value);
}

void PacketInserter::insertBoolSequence(int const&, std::vector<bool> const& value)
{
    addBoolSequence(value);
}

void PacketInserter::insertByteSequence(int const&, std::vector<unsigned char> const& value)
{
    addSequence(value);
}

void PacketInserter::insertShortSequence(int const&, std::vector<short> const& value)
{
    addSequence(value);
}

void PacketInserter::insertIntSequence(int const&, std::vector<int> const& value)
{
    addSequence(value);
}

void PacketInserter::insertLongSequence(int const&, std::vector<long> const& value)
{
    addSequence(value);
}

void PacketInserter::insertFloatSequence(int const&, std::vector<float> const& value)
{
    addSequence(value);
}

void PacketInserter::insertDoubleSequence(int const&, std::vector<double> const& value)
{
    addSequence(value);
}

void PacketInserter::insertAnySequence(int const&, std::vector<ZERB::AnyA> const& value)
{
    addAnySequence(value);
}

void PacketInserter::insertAnySequence(int const&, std::vector<ZERB::AnyW> const& value)
{
    addAnySequence(value);
}

void PacketInserter::insertRecordSequenceHeader(int const&, unsigned long const& count)
{
    // The caller must follow this with exactly count elements, because the reader goes by the
    // count.
    add(count);
}

void PacketInserter::insertRecordSequenceElem(ZERB::IRecord const& element)
{
    element.insertSelf(*this);
}

void PacketInserter::insertStringSequenceHeader(int const&, unsigned long const& count)
{
    // Elements still due would be read as part of the earlier sequence, so a new header is refused
    // until they are written. A header with count 0 leaves nothing due, and another sequence may
    // follow at once.
    if (m_textsDue != 0)
        throw ZERB::InvalidUseException("a string sequence begun before the last one's elements were written", false);
    addCount(count);
    m_textsDue = count;
}

void PacketInserter::insertStringSequenceElem(std::string_view element)
{
    // Also keeps the unsigned counter from wrapping below 0.
    if (m_textsDue == 0)
        throw ZERB::InvalidUseException("a string sequence element beyond the announced count", false);
    addText(element);
    // Counted only after the text is written, so an element whose conversion throws is still due.
    --m_textsDue;
}

// Makes the same choice as addText, so the size matches what insertStringSequenceElem writes:
// "abc" in an ASCII-keeping charset gives 8 + 3 = 11. Nothing is added to the packet, but text
// that needs converting is converted here just to be measured, overwriting m_utf8, and again when
// it is written.
std::size_t PacketInserter::stringSequenceElemSize(std::string_view element)
{
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(element.data(), element.size()))
        return WireFormat::countSize + element.size();
    m_text.narrow().convert(element, m_utf8);
    return WireFormat::countSize + m_utf8.size();
}

} // namespace BinaryEncoding
