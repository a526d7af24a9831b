// One message of an invocation connection: the dispatch record followed by the fields of one
// call, result or error.
#pragma once

#include <cstddef>
#include <memory>

namespace net {
class IWriteDataStream;
}

namespace ZERB {

class IConnection;
class ICore;
class IPacketExtractor;
class IPacketInserter;

// Not counted: a packet has exactly one owner at a time and is released only by destroy(); nobody
// deletes it directly. A packet is either to be sent (made by a protocol's createOutPacket) or
// received (made by a packet receiver). One thread at a time uses it.
class IPacket
{
public:
    // The connection the packet was made for; null for packets made without one (stored records).
    virtual IConnection* getConnection() = 0;
    // The core of the protocol that made the packet; may be null.
    virtual ICore* getCore() = 0;
    // The reader of a received packet, prepared at the first call; valid until destroy(). Throws
    // the encoding's InternalException "cannot extract from a package that is to be sent" on a
    // packet that is to be sent.
    virtual IPacketExtractor& getPacketExtractor() = 0;
    // The writer of a packet that is to be sent, prepared at the first call; valid until destroy().
    // Throws the encoding's InternalException "cannot insert on a received package" on a received
    // packet.
    virtual IPacketInserter& getPacketInserter() = 0;
    // Writes the next part of the packet's wire form into the stream. True once the whole packet
    // has gone; false when the stream took less than it was offered (or nothing), and the next call
    // continues where this one stopped. After the first call nothing more may be inserted.
    virtual bool commit(net::IWriteDataStream* stream) = 0;
    // Makes the wire form of a packet to be sent, as the first commit would when it has not been
    // made yet, and returns its whole length in bytes, written or not. Throws what the first commit
    // would throw, leaving the packet as it was. After it nothing more may be inserted. For a
    // received packet, complete, it returns the length it had on the wire and changes nothing.
    virtual std::size_t finish() = 0;
    // The memory the packet holds for its wire form, at least its length: a packet queued for a
    // peer counts for this much, as a small one may hold a whole buffer. Call after finish.
    virtual std::size_t heldBytes() const = 0;
    // Whether the core addresses methods in call headers by id (true) or by name (false).
    virtual bool preferMethodId() const = 0;
    // Frees the packet with its inserter, extractor and buffers; the packet is gone afterwards.
    virtual void destroy() = 0;

protected:
    ~IPacket() {}
};

// Lets a std::unique_ptr own a packet: it destroys the packet instead of deleting it.
struct PacketDestroyer
{
    void operator()(IPacket* packet) const { packet->destroy(); }
};

// Sole ownership of a packet of any encoding.
using PacketPtr = std::unique_ptr<IPacket, PacketDestroyer>;

} // namespace ZERB
