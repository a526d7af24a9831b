// The hand-off of incoming packets between the reactor, the packet handler and the dispatchers.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/SmartPtr.h"
#include "ZERB/DispatchInfoHack.h"
#include "ZERB/IDispatchContext.h"
#include "ZERB/IPacket.h"

namespace ZERB {

// One incoming packet on its way to dispatch: the packet (owned: an element still queued when its
// queue goes destroys its packet), the dispatch context of the connection it came from, and the
// header, decoded by the packet handler before it passes the element on.
struct PacketQueueElement
{
    PacketPtr packet;
    Common::SmartPtr<IDispatchContext> context;
    DispatchInfoHack header;
};

// Unbounded, first in first out; stop() ends it at once and leaves what is queued to be destroyed
// with the queue.
using PacketQueue = Common::BlockingQueue<PacketQueueElement>;

} // namespace ZERB
