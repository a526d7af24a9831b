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
#include <vector>

namespace BinaryEncoding {

// Cuts packets out of the stream: verifies each header, then fills a new received Packet with the
// body. Between packets one read takes as much as a pool buffer holds, so a small packet costs one
// read, header and body together; what that read brought beyond the packet stays in the buffer
// and receiveNextPacket cuts the packets it holds (and begins the one it ends in) without reading.
// A large body goes on from the stream straight into the packet's buffers. The buffer read ahead is
// held only while it has bytes left.
//
// Runs on the reactor thread under the connection's lock, one call at a time. Holds counted
// references to its core, connection and pool. Count 0 after construction.
class PacketReceiver : public ZERB::IPacketReceiver
{
public:
    // core, connection may be null; charSet is copied. charSetOpens: see Packet.
    PacketReceiver(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, ByteBufferPool* pool,
                   bool charSetOpens = false);
    // Gives the buffer read ahead back to the pool.
    ~PacketReceiver() override;
    PacketReceiver(const PacketReceiver&) = delete;
    PacketReceiver& operator=(const PacketReceiver&) = delete;

    // Uses the bytes read ahead first and reads only when none are left. A header that fails
    // verifyPacketHeader leaves with its InternalException; no packet has been made and the next 8
    // bytes of the stream are read as a new header.
    bool receiveData(net::IReadDataStream* stream, ZERB::IPacket*& packet) override;
    // With an empty slot: cuts the next packet out of the bytes read ahead; true when it is
    // complete, false (the slot holding the begun packet, if any) when the stream must bring more.
    bool receiveNextPacket(ZERB::IPacket*& packet) override;

    // Throws InternalException (logged), tested in this order: "packet-header CRC invalid"; "packet
    // version mismatch, expected '0.1', but got '<major>.<minor>'"; a length below 8 or a body over
    // WireFormat::maxBodySize.
    void verifyPacketHeader();

    // A body with at least this much still to come after a read is awaited whole: the stream is
    // told (awaitBytes) to wake its reader only once it has come, and told again once the packet is
    // complete. Smaller rests are read as they come, where the two system calls would not pay.
    static constexpr long awaitWholeBytes = 64L * 1024;

private:
    std::size_t aheadBytes() const { return static_cast<std::size_t>(m_aheadEnd - m_aheadPos); }
    // One read of up to a pool buffer into the buffer read ahead.
    void readAhead(net::IReadDataStream* stream);
    // Takes header bytes from what was read ahead; with a whole header, verifies it, puts a new
    // packet in the slot and gives it the body bytes read ahead. False while the header is short.
    bool startPacket(ZERB::IPacket*& packet);
    // Gives the buffer read ahead back once it has no bytes left.
    void releaseUsedAhead();

    Common::SmartPtr<ZERB::ICore> m_core;
    Common::SmartPtr<ZERB::IConnection> m_connection;
    Common::SmartPtr<ByteBufferPool> m_pool;
    unsigned char m_header[WireFormat::headerSize];
    std::size_t m_headerCount; // header bytes received so far
    std::string m_charSet;
    const bool m_charSetOpens;
    std::vector<ByteBuffer> m_ahead; // the buffer read ahead, when it has bytes left
    const char* m_aheadPos;          // the next byte read ahead and not yet used
    const char* m_aheadEnd;
};

} // namespace BinaryEncoding
