// The packet handler and the dispatcher threads of one core, with the dispatch queue.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Lock.h"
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

// Counted; one per core, count 0 after construction. The road of an incoming packet: dispatch runs
// on the thread that read it (see PacketHandler): the header is decoded there, an answer completes
// its call there, a call is queued on the dispatch queue; a dispatcher thread runs the call and
// writes its answer. So a servant never runs on a reading thread, and a small call crosses one
// hand-off on each side (reading thread to dispatcher here, reading thread to caller there).
//
// StartProcessing and StopProcessing are called by the core, once each, on one thread; dispatch
// from any thread at any time, from several at once. Packets still queued at stop, and packets
// dispatched before the start or after the stop, are destroyed unhandled: no servant runs and
// nothing is answered or completed.
class DispatcherPool : public virtual Common::IRefCnt
{
public:
    DispatcherPool();
    // Stops the threads if the owner did not. REQUIRES: not run on one of the pool's own threads
    // (the core keeps its reference until after StopProcessing; connections only borrow the pool
    // through their own counted references and drop them when they close).
    ~DispatcherPool() override;

    // Hands the packet to the packet handler on the calling thread; the packet belongs to the pool
    // from then on. Never throws. REQUIRES: packet and context not null.
    virtual void dispatch(IPacket* packet, IDispatchContext* context);

    // Makes the packet handler and starts count dispatcher threads over the core and registry (both
    // referenced by the handler and each thread's dispatcher). A count of 0 starts no dispatcher thread: calls then
    // stay queued. Throws when a thread cannot be started, with the threads already started running
    // until StopProcessing.
    void StartProcessing(size_t const& count, int const& coInitModel, ICore* core, ObjectRegistry* registry);
    // Ends the dispatch queue, drops the packet handler, joins every thread and destroys what is
    // still queued. A second call does nothing.
    void StopProcessing();

private:
    PacketQueue m_dispatchQueue;
    // Taken by dispatch for the moment it copies the handler's pointer, so the stop can drop it
    // while reading threads still deliver.
    Common::LockImpl m_handlerLock;
    std::shared_ptr<PacketHandler> m_packetHandler;
    std::vector<std::unique_ptr<DispatcherThread>> m_threads;
};

} // namespace ZERB
