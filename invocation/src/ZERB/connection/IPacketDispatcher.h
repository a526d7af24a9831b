// Where a packet connection hands the packets it has read.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/connection/HeldCall.h"
#include "ZERB/connection/IPacketFactory.h"

namespace ZERB {

class ICore;
class IPacketConnection;
class IPacketProtocol;

// Counted. Implemented by the core's dispatch (the dispatcher pool); a connection holds one from
// construction until it closes. Both operations may run on any thread, several at once.
class IPacketDispatcher : public virtual Common::IRefCnt
{
public:
    ~IPacketDispatcher() override {}
    // The packet factory of a connection being built, referencing core (may be null), connection
    // and protocol; count 0. The connection calls it once, from its constructor. Never throws
    // anything but std::bad_alloc.
    virtual Common::SmartPtr<IPacketFactory> createPacketFactory(ICore* core, IPacketConnection* connection,
                                                                 IPacketProtocol* protocol) = 0;
    // Takes the packet over and decodes, answers or queues it on the calling thread (the reactor
    // thread that read it), with factory as the packet's context; held goes with a call until it
    // has run. Never throws. REQUIRES: packet not null; factory made by this dispatcher's
    // createPacketFactory and held by the caller for the call.
    virtual void dispatch(PacketPtr packet, IPacketFactory* factory, HeldCall held) = 0;
};

} // namespace ZERB
