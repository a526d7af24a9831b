// The writer of a binary packet's body.
#pragma once

#include "BinaryEncoding/ByteBuffer.h"
#include "BinaryEncoding/ByteBufferPool.h"
#include "BinaryEncoding/InternalException.h"
#include "Common/SmartPtr.h"
#include "Encoding/PacketTextConverters.h"
#include "ZERB/IPacketInserter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace BinaryEncoding {

class Packet;

// Writes values one after the other into the packet's chain of pool buffers, little-endian, with
// no names, indexes, alignment or padding: a reader must ask for exactly the kinds, in exactly the
// order, that were written. Field indexes are ignored and scopes write nothing. Counts and string
// lengths take 8 bytes, text travels as UTF-8, an Any is its type code byte and then its content.
//
// Created and destroyed with its packet (which owns the chain) and used by one thread at a time;
// the only shared object it reaches is the pool. It only appends: a value that ends exactly at a
// buffer's end makes it take the next buffer at once, so the last buffer is never left full.
class PacketInserter : public ZERB::IPacketInserter
{
public:
    // Keeps the packet and the chain (both borrowed) and references the pool; no buffer yet.
    PacketInserter(Packet* packet, ByteBufferPool* pool, std::vector<ByteBuffer>& chain);
    virtual ~PacketInserter();
    PacketInserter(const PacketInserter&) = delete;
    PacketInserter& operator=(const PacketInserter&) = delete;

    // Prepares the converters to UTF-8: from charset for narrow text, from "UTF32LE" for wide text.
    // Called once, before the first value; charset is borrowed and outlives the inserter. Opens
    // them now, unless openLater (the protocol has found that they open), in which case each opens
    // when a text first needs it. Throws InternalException "Unable to initialize charset
    // converter" (the narrow one, opened first) or "Unable to initialize wcharset converter".
    void init(const char* charset, bool openLater = false);
    // Appends one buffer from the pool to the chain and writes on at its start.
    void appendBuffer();
    // From now on a sequence of fixed-width numbers of at least borrowedBlockSize bytes is not
    // copied: its count is written and the packet refers to the vector's bytes
    // (Packet::appendBorrowed). Set by the packet when it lends.
    void borrowLargeBlocks() { m_borrowLargeBlocks = true; }
    static constexpr unsigned long borrowedBlockSize = 64ul * 1024;
    // The bytes of the last buffer that nothing has been written to.
    int unusedRoom() const { return static_cast<int>(m_end - m_pos); }

    ZERB::IPacket* getPacket() const override;
    void enterScope(char const** names) override;
    void leaveScope() override;
    void insertString(int const& field, std::string const& value) override;
    void insertString(int const& field, std::wstring const& value) override;
    void insertBool(int const& field, bool const& value) override;
    void insertByte(int const& field, unsigned char const& value) override;
    void insertShort(int const& field, short const& value) override;
    void insertInt(int const& field, int const& value) override;
    void insertLong(int const& field, long const& value) override;
    void insertFloat(int const& field, float const& value) override;
    void insertDouble(int const& field, double const& value) override;
    void insertRecord(int const& field, ZERB::IRecord const& record) override;
    void insertAny(int const& field, ZERB::AnyA const& value) override;
    void insertAny(int const& field, ZERB::AnyW const& value) override;
    void insertStringSequence(int const& field, std::vector<std::string> const& value) override;
    void insertStringSequence(int const& field, std::vector<std::wstring> const& value) override;
    void insertBoolSequence(int const& field, std::vector<bool> const& value) override;
    void insertByteSequence(int const& field, std::vector<unsigned char> const& value) override;
    void insertShortSequence(int const& field, std::vector<short> const& value) override;
    void insertIntSequence(int const& field, std::vector<int> const& value) override;
    void insertLongSequence(int const& field, std::vector<long> const& value) override;
    void insertFloatSequence(int const& field, std::vector<float> const& value) override;
    void insertDoubleSequence(int const& field, std::vector<double> const& value) override;
    void insertAnySequence(int const& field, std::vector<ZERB::AnyA> const& value) override;
    void insertAnySequence(int const& field, std::vector<ZERB::AnyW> const& value) override;
    void insertRecordSequenceHeader(int const& field, unsigned long const& count) override;
    void insertRecordSequenceElem(ZERB::IRecord const& element) override;
    void insertStringSequenceHeader(int const& field, unsigned long const& count) override;
    void insertStringSequenceElem(std::string_view element) override;
    std::size_t stringSequenceElemSize(std::string_view element) override;

private:
    // Appends n bytes, taking buffers from the pool as they fill.
    void addData(void const* data, unsigned long const& n);
    // A fixed-width value: one comparison and a copy unless it reaches the end of the buffer.
    template <class T>
    void add(const T& value)
    {
        if (static_cast<std::size_t>(m_end - m_pos) > sizeof(T))
        {
            std::memcpy(m_pos, &value, sizeof(T));
            m_pos += sizeof(T);
        }
        else
            addData(&value, sizeof(T));
    }
    void addCount(std::size_t count);
    // Fixed-width elements: the count, then all elements as one block.
    template <class T>
    void addSequence(const std::vector<T>& values);
    void addBoolSequence(const std::vector<bool>& values);
    // Text: converted to UTF-8, then its byte length and its bytes.
    void addText(std::string_view text);
    void addText(const std::wstring& text);
    void addUtf8(std::string_view utf8);
    template <class S>
    void addTextSequence(const std::vector<S>& texts);
    template <class S>
    void addAny(const ZERB::BasicAny<S>& value);
    template <class S>
    void addAnySequence(const std::vector<ZERB::BasicAny<S>>& values);

    Packet* m_packet;
    Common::SmartPtr<ByteBufferPool> m_pool;
    std::vector<ByteBuffer>& m_chain;
    char* m_pos; // the next byte to write in the last buffer; null before the first buffer
    char* m_end; // the end of the last buffer
    ZERB::PacketTextConverters<InternalException> m_text;
    std::string m_utf8; // the converted text of the value being written
    bool m_borrowLargeBlocks;
    std::uint64_t m_textsDue; // elements of the string sequence being written still to come
};

} // namespace BinaryEncoding
