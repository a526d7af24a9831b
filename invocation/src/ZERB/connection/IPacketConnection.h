// A connection that carries packets, as its packet factory sees it.
#pragma once

#include "ZERB/IConnection.h"
#include "ZERB/IPacket.h"

namespace ZERB {

// Counted (through IConnection). Implemented by the packet connection; the packet factory that the
// connection owns hands it every packet it finishes.
class IPacketConnection : public virtual IConnection
{
public:
    ~IPacketConnection() override {}
    // Takes the packet over, also when it throws: writes it now or queues it in order, or destroys
    // it unwritten once the connection is closed. While the peer leaves too much unread it waits
    // for room, and closes the connection when none comes in time. Any thread.
    virtual void enqueue(PacketPtr packet) = 0;
};

} // namespace ZERB
