// Cuts the packets of one connection out of its incoming byte stream.
#pragma once

#include "Common/IRefCnt.h"
#include "ZERB/IPacket.h"

namespace net {
class IReadDataStream;
}

namespace ZERB {

// Counted; made with a count of 0 by a protocol's createPacketReceiver and held by its connection.
// Runs on the reactor thread under the connection's lock, one call at a time.
class IPacketReceiver : public virtual Common::IRefCnt
{
public:
    // Reads from the stream and goes on with the packet in progress. packet is the caller's own
    // in-progress variable: null at the start and after every completed packet. True when packet
    // now holds a complete received packet, which the caller then owns; false when more bytes are
    // needed (a packet begun stays in packet and must not be used before it is complete).
    virtual bool receiveData(net::IReadDataStream* stream, IPacket*& packet) = 0;
    // True when one more complete packet can be taken from bytes already read (stored in packet);
    // false when none can.
    virtual bool receiveNextPacket(IPacket*& packet) = 0;
};

// Lends a PacketPtr as the in-progress slot for one receiveData or receiveNextPacket call: whatever
// the slot holds when the call returns or throws (a packet begun, a complete one, or none) belongs
// to the PacketPtr again. The temporary lives to the end of the call's full expression:
//     complete = receiver->receiveData(stream, PacketSlot(inProgress));
class PacketSlot
{
public:
    explicit PacketSlot(PacketPtr& owner) : m_owner(owner), m_packet(owner.release()) {}
    ~PacketSlot() { m_owner.reset(m_packet); }
    PacketSlot(const PacketSlot&) = delete;
    PacketSlot& operator=(const PacketSlot&) = delete;

    operator IPacket*&() { return m_packet; }

private:
    PacketPtr& m_owner;
    IPacket* m_packet;
};

} // namespace ZERB
