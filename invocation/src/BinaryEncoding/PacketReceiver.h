// Cuts binary packets out of a connection's incoming byte stream.
#pragma once

#include "BinaryEncoding/ByteBufferPool.h"
#include "BinaryEncoding/WireFormat.h"
#include "Common/SmartPtr.h"
#include "ZERB/IConnection.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacketReceiver.h"

#include <cstddef>
#include <string>

namespace BinaryEncoding {

// Reads one header at a time, verifies it, then fills a new received Packet with the body; it
// never reads beyond the packet in progress, so receiveNextPacket always answers false.
//
// Runs on the reactor thread under the connection's lock, one call at a time. Holds counted
// references to its core, connection and pool. Count 0 after construction.
class PacketReceiver : public ZERB::IPacketReceiver
{
public:
    // core, connection may be null; charSet is copied. charSetOpens: see Packet.
    PacketReceiver(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, ByteBufferPool* pool,
                   bool charSetOpens = false);

    // A header that fails verifyPacketHeader leaves with its InternalException; no packet has been
    // made and the next 8 bytes of the stream are read as a new header.
    bool receiveData(net::IReadDataStream* stream, ZERB::IPacket*& packet) override;
    bool receiveNextPacket(ZERB::IPacket*& packet) override;

    // Throws InternalException (logged), tested in this order: "packet-header CRC invalid"; "packet
    // version mismatch, expected '0.1', but got '<major>.<minor>'"; a length below 8 or a body over
    // WireFormat::maxBodySize.
    void verifyPacketHeader();

private:
    Common::SmartPtr<ZERB::ICore> m_core;
    Common::SmartPtr<ZERB::IConnection> m_connection;
    Common::SmartPtr<ByteBufferPool> m_pool;
    unsigned char m_header[WireFormat::headerSize];
    std::size_t m_headerCount; // header bytes received so far
    std::string m_charSet;
    const bool m_charSetOpens;
};

} // namespace BinaryEncoding
