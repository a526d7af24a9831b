/*
 * Test helpers that run caller-supplied write and read callbacks through the binary packet
 * protocol and expose the raw bytes in between. ScriptedRecord adapts a callback to the record
 * interface, so store and load can serialise without a real record class. commitPacket and
 * receivePacket do the same for whole packets, moving them through in-memory streams that can cap
 * how many bytes each call transfers. Small caps force the protocol to stop and resume partway
 * through a packet.
 */
#include "BinaryTestSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketReceiver.h"

#include <cppunit/TestAssert.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace binarytest {

namespace {

const char* const kNoNames[] = {""};

// A protocol of its own per call, so every test starts with an empty pool.
Common::SmartPtr<ZERB::IPacketProtocol> makeProtocol(int bufferSize, const char* charset)
{
    return BinaryEncoding::createPacketProtocol(nullptr, bufferSize, charset);
}

} // namespace

// The left operand is taken by value, so appending never alters the caller's sequence and sums can
// be chained.
Bytes operator+(Bytes left, const Bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    // Room for one separator space, two hex digits and the terminating null.
    char digits[4];
    for (unsigned char byte : bytes)
    {
        // The separator depends on whether text is still empty, so bytes 0A and FF give "0A FF"
        // with no leading space.
        std::snprintf(digits, sizeof(digits), "%s%02X", text.empty() ? "" : " ", byte);
        text += digits;
    }
    return text;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

int FeedStream::recv(int size, void* buffer)
{
    ++m_calls;
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(size), left());
    if (m_chunk > 0)
        count = std::min(count, m_chunk);
    // An exhausted stream answers -1, not 0; a request for zero bytes gets the same answer.
    if (count == 0)
        return -1;
    std::memcpy(buffer, m_bytes.data() + m_offset, count);
    m_offset += count;
    return static_cast<int>(count);
}

int FeedStream::recvScatter(const Piece* pieces, int count)
{
    if (!m_scatters)
        return net::IReadDataStream::recvScatter(pieces, count);
    ++m_calls;
    // The chunk limit covers the whole call, not each piece: with a chunk of 5 and pieces of 3 and
    // 4 bytes, the first gets 3 and the second 2. A chunk of 0 means no limit.
    std::size_t room = m_chunk > 0 ? m_chunk : SIZE_MAX;
    std::size_t given = 0;
    for (int i = 0; i < count && room > 0 && left() > 0; ++i)
    {
        const std::size_t size = std::min({room, left(), static_cast<std::size_t>(pieces[i].size)});
        std::memcpy(pieces[i].data, m_bytes.data() + m_offset, size);
        m_offset += size;
        room -= size;
        given += size;
    }
    return given > 0 ? static_cast<int>(given) : -1;
}

int TakeStream::send(int size, const void* data)
{
    ++m_calls;
    // The call is counted before this test, so a refused call advances the count too. With
    // m_refuseEvery at 3, calls 3, 6 and 9 store nothing, and the retry after each goes through.
    if (m_refuseEvery > 0 && m_calls % m_refuseEvery == 0)
        return m_refusal;
    std::size_t count = static_cast<std::size_t>(size);
    if (m_chunk > 0)
        count = std::min(count, m_chunk);
    const unsigned char* from = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), from, from + count);
    return static_cast<int>(count);
}

int TakeStream::sendGather(const Piece* pieces, int count)
{
    if (!m_gathers)
        return net::IWriteDataStream::sendGather(pieces, count);
    ++m_calls;
    if (m_refuseEvery > 0 && m_calls % m_refuseEvery == 0)
        return m_refusal;
    // As in recvScatter, one budget is shared by the pieces, so a short count may end in the
    // middle of a piece and the sender must resume from there.
    std::size_t room = m_chunk > 0 ? m_chunk : SIZE_MAX;
    std::size_t taken = 0;
    for (int i = 0; i < count && room > 0; ++i)
    {
        const std::size_t size = std::min(room, static_cast<std::size_t>(pieces[i].size));
        const unsigned char* from = static_cast<const unsigned char*>(pieces[i].data);
        bytes.insert(bytes.end(), from, from + size);
        room -= size;
        taken += size;
    }
    return static_cast<int>(taken);
}

void ScriptedRecord::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    read(extractor);
    extractor.leaveScope();
}

void ScriptedRecord::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    write(inserter);
    inserter.leaveScope();
}

char const** ScriptedRecord::getFieldNameScope() const
{
    // The cast only satisfies the return type; the array is constant, so callers must not write
    // through the pointer.
    return const_cast<char const**>(kNoNames);
}

Bytes store(const std::function<void(ZERB::IPacketInserter&)>& write, const char* charset)
{
    ScriptedRecord record;
    record.write = write;
    Bytes bytes;
    // The temporary protocol lives until the end of this statement, long enough for the bytes to
    // be filled.
    makeProtocol(16384, charset)->storeRecord(&record, bytes);
    return bytes;
}

void load(const Bytes& bytes, const std::function<void(ZERB::IPacketExtractor&)>& read, const char* charset)
{
    ScriptedRecord record;
    record.read = read;
    makeProtocol(16384, charset)->loadRecord(&record, bytes);
}

Bytes commitPacket(int bufferSize, std::size_t chunk, const std::function<void(ZERB::IPacketInserter&)>& write,
                   const char* charset)
{
    Common::SmartPtr<ZERB::IPacketProtocol> protocol = makeProtocol(bufferSize, charset);
    ZERB::PacketPtr packet(protocol->createOutPacket(nullptr));
    write(packet->getPacketInserter());
    TakeStream stream(chunk);
    // A false result means more remains to be sent, so commit is repeated on the same stream. The
    // bound turns an endless loop into a test failure.
    for (int round = 0; !packet->commit(&stream); ++round)
        CPPUNIT_ASSERT_MESSAGE("commit does not finish", round < 100000000);
    return stream.bytes;
}

void receivePacket(int bufferSize, std::size_t chunk, const Bytes& wire,
                   const std::function<void(ZERB::IPacketExtractor&)>& read, const char* charset)
{
    Common::SmartPtr<ZERB::IPacketProtocol> protocol = makeProtocol(bufferSize, charset);
    Common::SmartPtr<ZERB::IPacketReceiver> receiver = protocol->createPacketReceiver(nullptr);
    FeedStream stream(chunk);
    stream.feed(wire);
    ZERB::IPacket* inProgress = nullptr;
    bool complete = false;
    // inProgress carries the partly read packet from one call to the next. The loop also ends when
    // the bytes run out, so a truncated wire fails below instead of spinning.
    while (!complete && stream.left() > 0)
        complete = receiver->receiveData(&stream, inProgress);
    ZERB::PacketPtr packet(inProgress);
    if (!complete || !packet) // the wire in hex only when it is shown: it may be megabytes
        CPPUNIT_FAIL("no complete packet in " + hex(wire));
    // Bytes left over would mean the receiver finished before consuming the entire wire.
    CPPUNIT_ASSERT_EQUAL(size_t(0), stream.left());
    read(packet->getPacketExtractor());
}

} // namespace binarytest
