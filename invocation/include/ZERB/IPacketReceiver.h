// Cuts the packets of one connection out of its incoming byte stream.
#pragma once

#include "Common/IRefCnt.h"

namespace net {
class IReadDataStream;
}

namespace ZERB {

class IPacket;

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

} // namespace ZERB
