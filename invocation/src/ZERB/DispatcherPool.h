// The packet handler and dispatcher threads of one core, with their queues.
#pragma once

#include "Common/IRefCnt.h"
#include "ZERB/PacketQueue.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace ZERB {

class DispatcherThread;
class ICore;
class IDispatchContext;
class IPacket;
class ObjectRegistry;
class PacketHandler;

// Counted; one per core, count 0 after construction. The road of an incoming packet: dispatch
// (reactor thread) queues it on the incoming queue; the packet handler thread decodes its header,
// completes answers and queues calls on the dispatch queue; a dispatcher thread runs the call.
//
// StartProcessing and StopProcessing are called by the core, once each, on one thread; dispatch
// from any thread at any time. Packets still queued at stop, and packets dispatched after it, are
// destroyed unhandled: no servant runs and nothing is answered.
class DispatcherPool : public virtual Common::IRefCnt
{
public:
    DispatcherPool();
    // Stops the threads if the owner did not. REQUIRES: not run on one of the pool's own threads
    // (the core keeps its reference until after StopProcessing; connections only borrow the pool
    // through their own counted references and drop them when they close).
    ~DispatcherPool() override;

    // Queues the packet for the packet handler; the packet belongs to the pool from then on.
    // REQUIRES: packet and context not null.
    virtual void dispatch(IPacket* packet, IDispatchContext* context);

    // Starts the packet handler and count dispatcher threads over the core and registry (both
    // referenced by each thread's dispatcher). A count of 0 starts no dispatcher thread: calls then
    // stay queued. Throws when a thread cannot be started, with the threads already started running
    // until StopProcessing.
    void StartProcessing(size_t const& count, int const& coInitModel, ICore* core, ObjectRegistry* registry);
    // Ends both queues, joins every thread and destroys what is still queued. A second call does
    // nothing.
    void StopProcessing();

private:
    PacketQueue m_incoming;
    PacketQueue m_dispatchQueue;
    std::unique_ptr<PacketHandler> m_packetHandler;
    std::vector<std::unique_ptr<DispatcherThread>> m_threads;
};

} // namespace ZERB
