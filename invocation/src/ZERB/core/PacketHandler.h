// What happens to a packet that a connection has read whole: the one place that decides its kind.
#pragma once

#include "ZERB/core/DirectDispatch.h"
#include "ZERB/core/DispatchQueue.h"

namespace ZERB {

class ICore;
class IDispatchContext;
class ObjectRegistry;

// One per started core, shared by the pool with every thread that handles packets or runs calls.
// handle decodes a packet's dispatch header and decides, once, what the packet is: an answer is
// completed at once, a call is given out with what its header says (CallTarget), to be queued and
// run through runCalls; nothing on the road decides a packet's kind again. It holds nothing that
// changes, so any number of threads use it at once (what it calls locks itself). Nothing it is
// given throws out of its operations: a header that cannot be read costs its packet, logged at
// ERROR.
class PacketHandler
{
public:
    PacketHandler(ICore* core, ObjectRegistry* registry);
    ~PacketHandler();
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    // Runs on the thread that read the packet (a connection's reading thread, usually the
    // reactor's leader), so an answer wakes its caller without a hand-off; it never runs a servant,
    // as other channels may wait while that thread reads. Results and error answers complete their
    // call here (false), as does a packet of an unknown kind, logged and dropped. A call is moved
    // into call (true), for the caller to queue. REQUIRES: packet and context not null.
    bool handle(PacketPtr packet, IDispatchContext* context, PacketQueueElement& call) const noexcept;
    // With a turn of queue held (push or waitForTurn gave it): runs the queue's calls, one after
    // the other, their servants and the answers of two-way calls, until none is left, then gives
    // the turn back. Any thread that no channel waits for.
    void runCalls(DispatchQueue& queue) const noexcept;

private:
    DirectDispatch m_dispatch;
};

} // namespace ZERB
