/*
 * Makes the packets and receivers of the binary protocol, passing each the same core, buffer pool,
 * charset and the result of the one converter test. Storing and loading a record reuse the same
 * packet code without a connection: a temporary packet is filled by the record and copied out, or
 * laid over given bytes and read by the record.
 */
#include "BinaryEncoding/PacketProtocol.h"

#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/Packet.h"
#include "BinaryEncoding/PacketReceiver.h"
#include "Common/Logging.h"
#include "Encoding/PacketTextConverters.h"
#include "ZERB/IRecord.h"

#include <log4cxx/logger.h>

#include <memory>
#include <string>

namespace BinaryEncoding {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.BinaryEncoding.PacketProtocol")

// Every buffer must hold at least one byte, or writing would take buffers without end.
ByteBufferPool* makePool(int bufferSize)
{
    if (bufferSize < 1)
        throw InternalException(("invalid packet buffer size " + std::to_string(bufferSize)).c_str(), true);
    return new ByteBufferPool(bufferSize);
}

// The temporary packet of a stored record goes on every path, also when the record throws.
using PacketHolder = std::unique_ptr<Packet, ZERB::PacketDestroyer>;

} // namespace

// The pool is made in the initializer list, so a bad buffer size throws before the converters are
// tried and no half-built protocol remains.
PacketProtocol::PacketProtocol(ZERB::ICore* core, int bufferSize, char const* charSet)
    : m_core(core),
      m_pool(makePool(bufferSize)),
      m_charSet(charSet),
      m_charSetOpens(ZERB::PacketTextConverters<InternalException>::allOpen(charSet))
{
}

char const* PacketProtocol::getName() const
{
    return "binary";
}

ZERB::IPacket* PacketProtocol::createOutPacket(ZERB::IConnection* connection)
{
    LOG4CXX_TRACE(logger(), "createOutPacket");
    return new Packet(m_core, connection, m_charSet.c_str(), m_pool, Packet::Out, m_charSetOpens);
}

ZERB::IPacketReceiver* PacketProtocol::createPacketReceiver(ZERB::IConnection* connection)
{
    LOG4CXX_TRACE(logger(), "createPacketReceiver");
    return new PacketReceiver(m_core, connection, m_charSet.c_str(), m_pool, m_charSetOpens);
}

void PacketProtocol::storeRecord(ZERB::IRecord const* record, std::vector<unsigned char>& bytes)
{
    LOG4CXX_TRACE(logger(), "storeRecord");
    // No core or connection is given, since this packet is never sent; it only provides an
    // inserter and its buffers.
    PacketHolder packet(new Packet(nullptr, nullptr, m_charSet.c_str(), m_pool, Packet::Out, m_charSetOpens));
    record->insertSelf(packet->getPacketInserter());
    // Comes after the record has written all its fields, so if insertSelf throws, bytes has not
    // been touched.
    packet->commitTo(bytes);
}

void PacketProtocol::loadRecord(ZERB::IRecord* record, std::vector<unsigned char> const& bytes)
{
    LOG4CXX_TRACE(logger(), "loadRecord");
    PacketHolder packet(new Packet(nullptr, nullptr, m_charSet.c_str(), m_pool, Packet::In, m_charSetOpens));
    // Must come before the extractor is used, as it gives the packet its body. The bytes are lent,
    // not copied, and must stay unchanged until the holder destroys the packet at the end of this
    // call.
    packet->lendBody(bytes.data(), bytes.size());
    record->extractSelf(packet->getPacketExtractor());
}

ZERB::IPacketProtocol* createPacketProtocol(ZERB::ICore* core, int bufferSize, char const* charSet)
{
    return new PacketProtocol(core, bufferSize, charSet);
}

} // namespace BinaryEncoding
