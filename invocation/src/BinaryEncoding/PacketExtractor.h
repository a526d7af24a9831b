// The reader of a binary packet's body.
#pragma once

#include "BinaryEncoding/ByteBuffer.h"
#include "BinaryEncoding/InternalException.h"
#include "Encoding/PacketTextConverters.h"
#include "ZERB/IPacketExtractor.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace BinaryEncoding {

class Packet;

// Reads the values that a PacketInserter wrote, in the same order, from the packet's chain of
// buffers; values may straddle any number of buffers. It only moves forward and moves on to the
// next buffer as soon as one is used up.
//
// The body comes from a peer, so nothing read from it is trusted: a value, count, length or type
// code that needs more bytes than the body still holds throws InternalException "packet buffer
// exhausted" (logged), and every count and string length is checked against the bytes that remain
// before any destination is sized. Memory follows the bytes: a sequence of fixed-width numbers is
// reserved at once (its count times the width fits in the remaining bytes) and its bytes are
// copied once, from the packet's buffers into the vector, never zero-filled first; every other
// sequence grows element by element as its elements are read. Vectors of Anys nest at most
// ZERB::BasicAny::maxNestingDepth deep (deeper: InternalException "vectors of Any values nest deeper than 512 levels");
// an invalid type code throws the std::runtime_error of ZERB::BasicAny::init and leaves that Any empty. After a failure
// the destination's content is unspecified.
//
// A byte sequence that the packet received into a vector of its own (Packet::takeTail) is moved
// into the destination, not copied.
//
// Created and destroyed with its packet (which owns the chain) and used by one thread at a time.
// REQUIRES: the chain does not change after init, but for the element the packet empties when the
// extractor takes its tail, which the extractor has then read past.
class PacketExtractor : public virtual ZERB::IPacketExtractor
{
public:
    // A record without fields takes no bytes, so a record count may exceed the bytes that remain,
    // but by no more than this.
    static constexpr unsigned long maxRecordsBeyondBytes = 4096;

    // Keeps the packet and the chain, both borrowed.
    PacketExtractor(Packet* packet, const std::vector<ByteBuffer>& chain);
    virtual ~PacketExtractor();
    PacketExtractor(const PacketExtractor&) = delete;
    PacketExtractor& operator=(const PacketExtractor&) = delete;

    // Starts at the first buffer and prepares the converters from UTF-8: to charset for narrow
    // text, to "UTF32LE" for wide text. Called once, before the first value; charset is borrowed
    // and outlives the extractor. Opens them now, unless openLater (the protocol has found that
    // they open), in which case each opens when a text first needs it. Throws InternalException
    // "Unable to initialize charset converter" (the narrow one, opened first) or "Unable to
    // initialize wcharset converter".
    void init(const char* charset, bool openLater = false);

    ZERB::IPacket* getPacket() const override;
    void enterScope(char const** names) override;
    void leaveScope() override;
    void extractString(int const& field, std::string& value) override;
    void extractString(int const& field, std::wstring& value) override;
    void extractBool(int const& field, bool& value) override;
    void extractByte(int const& field, unsigned char& value) override;
    void extractShort(int const& field, short& value) override;
    void extractInt(int const& field, int& value) override;
    void extractLong(int const& field, long& value) override;
    void extractFloat(int const& field, float& value) override;
    void extractDouble(int const& field, double& value) override;
    void extractRecord(int const& field, ZERB::IRecord& record) override;
    void extractAny(int const& field, ZERB::AnyA& value) override;
    void extractAny(int const& field, ZERB::AnyW& value) override;
    void extractStringSequence(int const& field, std::vector<std::string>& value) override;
    void extractStringSequence(int const& field, std::vector<std::wstring>& value) override;
    void extractBoolSequence(int const& field, std::vector<bool>& value) override;
    void extractByteSequence(int const& field, std::vector<unsigned char>& value) override;
    void extractShortSequence(int const& field, std::vector<short>& value) override;
    void extractIntSequence(int const& field, std::vector<int>& value) override;
    void extractLongSequence(int const& field, std::vector<long>& value) override;
    void extractFloatSequence(int const& field, std::vector<float>& value) override;
    void extractDoubleSequence(int const& field, std::vector<double>& value) override;
    void extractAnySequence(int const& field, std::vector<ZERB::AnyA>& value) override;
    void extractAnySequence(int const& field, std::vector<ZERB::AnyW>& value) override;
    void extractRecordSequenceHeader(int const& field, unsigned long& count) override;
    void extractRecordSequenceElem(ZERB::IRecord& element) override;

private:
    // Reads n bytes; "packet buffer exhausted" when the body holds fewer.
    void getData(void* data, unsigned long const& n);
    // A fixed-width value: one comparison and a copy unless it reaches the end of the buffer.
    template <class T>
    void get(T& value)
    {
        if (static_cast<std::size_t>(m_end - m_pos) > sizeof(T))
        {
            std::memcpy(&value, m_pos, sizeof(T));
            m_pos += sizeof(T);
        }
        else
            getData(&value, sizeof(T));
    }
    // Appends the next n body bytes to text.
    void appendString(std::string& text, unsigned long const& n);
    // Hands the next n body bytes to take(const char* from, unsigned long size), one buffer's part
    // at a time; "packet buffer exhausted" when the body holds fewer.
    template <class Take>
    void takeBytes(unsigned long n, Take take);
    // Reads a count of elements that take at least minimumSize bytes each and refuses one that
    // the remaining bytes cannot hold.
    unsigned long getCount(std::size_t minimumSize);
    template <class T>
    void getSequence(std::vector<T>& values);
    // The elements of a sequence whose count has been read.
    template <class T>
    void copySequence(std::vector<T>& values, unsigned long count);
    void getBoolSequence(std::vector<bool>& values);
    // Text: the UTF-8 bytes, converted into the destination.
    void getText(std::string& text);
    void getText(std::wstring& text);
    // The next text's UTF-8 bytes and their number: where they lie when the current buffer holds
    // them all (the common case, which copies nothing), else gathered in m_utf8.
    const char* getUtf8(unsigned long& length);
    // Makes m_utf8 hold the bytes that getUtf8 gave.
    void keepUtf8(const char* utf8, unsigned long length);
    template <class S>
    void getTextSequence(std::vector<S>& texts);
    // depth: the nesting depth that a vector of Anys held by value would have.
    template <class S>
    void getAny(ZERB::BasicAny<S>& value, std::size_t depth);
    template <class S>
    void getAnySequence(std::vector<ZERB::BasicAny<S>>& values, std::size_t depth);

    // Reads from the start of buffer index, or from nowhere past the last buffer.
    void moveTo(std::size_t index);
    unsigned long remaining() const { return static_cast<unsigned long>(m_end - m_pos) + m_bytesAfter; }
    [[noreturn]] static void exhausted();

    const std::vector<ByteBuffer>& m_chain;
    Packet* m_packet;
    unsigned long m_index;      // the buffer being read
    const char* m_pos;          // the next byte to read; null past the last buffer
    const char* m_end;          // the end of the current buffer's bytes
    unsigned long m_bytesAfter; // the bytes of the buffers after the current one
    ZERB::PacketTextConverters<InternalException> m_text;
    std::string m_utf8; // the bytes of the text being read
};

} // namespace BinaryEncoding
