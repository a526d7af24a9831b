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
    : m_core(core), m_connection(connection), m_pool(pool), m_header(), m_headerCount(0), m_charSet(charSet),
      m_charSetOpens(charSetOpens)
{
}

bool PacketReceiver::receiveData(net::IReadDataStream* stream, ZERB::IPacket*& packet)
{
    LOG4CXX_TRACE(logger(), "receiveData");
    Packet* current = packet ? dynamic_cast<Packet*>(packet) : nullptr;
    if (!current)
    {
        if (m_headerCount < WireFormat::headerSize)
        {
            const int wanted = static_cast<int>(WireFormat::headerSize - m_headerCount);
            const int received = stream->recv(wanted, m_header + m_headerCount);
            if (received > 0)
                m_headerCount += static_cast<std::size_t>(std::min(received, wanted));
        }
        if (m_headerCount < WireFormat::headerSize)
            return false;
        m_headerCount = 0;
        verifyPacketHeader();
        current = new Packet(m_core, m_connection, m_charSet.c_str(), m_pool, Packet::In, m_charSetOpens);
        current->beginReceive(m_header);
        packet = current;
    }
    return current->receiveBody(stream);
}

bool PacketReceiver::receiveNextPacket(ZERB::IPacket*&)
{
    return false;
}

void PacketReceiver::verifyPacketHeader()
{
    LOG4CXX_TRACE(logger(), "verifyPacketHeader");
    std::uint16_t crc;
    std::memcpy(&crc, m_header + 6, sizeof(crc));
    if (CRC16::compute(m_header, 6, 0) != crc)
        throw InternalException("packet-header CRC invalid", true);
    if (m_header[4] != WireFormat::versionMajor || m_header[5] != WireFormat::versionMinor)
        throw InternalException(("packet version mismatch, expected '0.1', but got '" + std::to_string(m_header[4]) +
                                 "." + std::to_string(m_header[5]) + "'")
                                    .c_str(),
                                true);
    std::uint32_t length;
    std::memcpy(&length, m_header, sizeof(length));
    if (length < WireFormat::headerSize || length - WireFormat::headerSize > WireFormat::maxBodySize)
        throw InternalException(("packet length " + std::to_string(length) + " out of range, expected " +
                                 std::to_string(WireFormat::headerSize) + " to " +
                                 std::to_string(WireFormat::headerSize + WireFormat::maxBodySize))
                                    .c_str(),
                                true);
}

} // namespace BinaryEncoding
