/*
 * Splits a byte stream into packets by gathering a header, checking it and then filling a new
 * packet's body. receiveData reads from the stream, while receiveNextPacket works only on bytes
 * already read; both go through startPacket. The header bytes and the read-ahead buffer persist
 * between calls, so a header may arrive in several reads. The caller's packet slot carries the
 * rest of the state: empty means a header is expected, filled means a body is under way.
 */
#include "BinaryEncoding/PacketReceiver.h"

#include "BinaryEncoding/CRC16.h"
#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/Packet.h"
#include "Common/Logging.h"
#include "net/IReadDataStream.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace BinaryEncoding {

COMMON_DEFINE_LOGGER(logger, "ZERB.BinaryEncoding.PacketReceiver")

PacketReceiver::PacketReceiver(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet,
                               ByteBufferPool* pool, bool charSetOpens)
    : m_core(core),
      m_connection(connection),
      m_pool(pool),
      m_header(),
      m_headerCount(0),
      m_charSet(charSet),
      m_charSetOpens(charSetOpens),
      m_aheadPos(nullptr),
      m_aheadEnd(nullptr)
{
}

PacketReceiver::~PacketReceiver()
{
    m_pool->free(m_ahead);
}

bool PacketReceiver::receiveData(net::IReadDataStream* stream, ZERB::IPacket*& packet)
{
    LOG4CXX_TRACE(logger(), "receiveData");
    Packet* current = packet ? dynamic_cast<Packet*>(packet) : nullptr;
    if (!current)
    {
        // Bytes left from an earlier read come first in the stream, so a new read must wait until
        // they are used up.
        if (aheadBytes() == 0)
            readAhead(stream);
        if (!startPacket(packet))
            return false;
        current = static_cast<Packet*>(packet);
        // Otherwise everything read ahead went into the body, and the rest comes from the stream.
        if (current->bodyComplete())
            return true;
    }
    const bool complete = current->receiveBody(stream);
    // The rest of a large body is of no use in pieces: the channel may wait until it has come
    // rather than hand over each segment as it arrives.
    const long remaining = current->bodyRemainingBytes();
    // With 100000 bytes to come the stream is asked to wait for all of them; with 65535, or a
    // complete packet, 0 is passed, which also replaces an earlier request.
    stream->awaitBytes(!complete && remaining >= awaitWholeBytes ? remaining : 0);
    return complete;
}

bool PacketReceiver::receiveNextPacket(ZERB::IPacket*& packet)
{
    // A filled slot means a body is still being received, and that goes on through receiveData.
    if (packet || aheadBytes() == 0)
        return false;
    return startPacket(packet) && static_cast<Packet*>(packet)->bodyComplete();
}

void PacketReceiver::readAhead(net::IReadDataStream* stream)
{
    // A buffer can still be held here with no bytes left, for instance when a header check threw
    // right after using the last of them; it is then used again.
    if (m_ahead.empty())
        m_pool->allocAppendOne(m_ahead);
    const ByteBuffer& buffer = m_ahead.front();
    const int received = stream->recv(buffer.size, buffer.data);
    m_aheadPos = buffer.data;
    // A negative result counts as no bytes, and the buffer then goes straight back to the pool.
    m_aheadEnd = buffer.data + std::max(0, std::min(received, buffer.size));
    releaseUsedAhead();
}

bool PacketReceiver::startPacket(ZERB::IPacket*& packet)
{
    // Takes only what the header still lacks: with 3 of its 8 bytes already here, at most 5 more.
    const std::size_t taken = std::min(WireFormat::headerSize - m_headerCount, aheadBytes());
    if (taken == 0)
        return false; // nothing read ahead (and no buffer held)
    std::memcpy(m_header + m_headerCount, m_aheadPos, taken);
    m_aheadPos += taken;
    m_headerCount += taken;
    if (m_headerCount < WireFormat::headerSize)
    {
        releaseUsedAhead();
        return false;
    }
    // Reset before the check, which may throw. Left at 8, the count would make every later call
    // take 0 bytes and never start another packet.
    m_headerCount = 0;
    verifyPacketHeader();
    Packet* current = new Packet(m_core, m_connection, m_charSet.c_str(), m_pool, Packet::In, m_charSetOpens);
    current->beginReceive(m_header);
    // Set before the body bytes are handed over, so the caller already holds the packet if
    // receiveArrived throws.
    packet = current;
    m_aheadPos += current->receiveArrived(m_aheadPos, aheadBytes());
    releaseUsedAhead();
    return true;
}

void PacketReceiver::releaseUsedAhead()
{
    if (!m_ahead.empty() && m_aheadPos == m_aheadEnd)
    {
        m_pool->free(m_ahead);
        m_aheadPos = m_aheadEnd = nullptr;
    }
}

void PacketReceiver::verifyPacketHeader()
{
    LOG4CXX_TRACE(logger(), "verifyPacketHeader");
    std::uint16_t crc;
    // The last two header bytes hold the check sum of the six before them: four of length, then
    // the major and minor version.
    std::memcpy(&crc, m_header + 6, sizeof(crc));
    if (CRC16::compute(m_header, 6, 0) != crc)
        throw InternalException::fromPeer("packet-header CRC invalid");
    if (m_header[4] != WireFormat::versionMajor || m_header[5] != WireFormat::versionMinor)
        throw InternalException::fromPeer("packet version mismatch",
                                          "packet version mismatch, expected '0.1', but got '" +
                                              std::to_string(m_header[4]) + "." + std::to_string(m_header[5]) + "'");
    std::uint32_t length;
    std::memcpy(&length, m_header, sizeof(length));
    // The length includes the header, so 8 means an empty body. The first test must come first,
    // since subtracting from a smaller length would wrap to a huge value.
    if (length < WireFormat::headerSize || length - WireFormat::headerSize > WireFormat::maxBodySize)
        throw InternalException::fromPeer("packet length out of range",
                                          "packet length " + std::to_string(length) + " out of range, expected " +
                                              std::to_string(WireFormat::headerSize) + " to " +
                                              std::to_string(WireFormat::headerSize + WireFormat::maxBodySize));
}

} // namespace BinaryEncoding
