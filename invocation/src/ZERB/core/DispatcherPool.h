// The packet handler and the dispatcher threads of one core, with the dispatch queue.
#pragma once

#include "Common/Lock.h"
#include "ZERB/connection/IPacketDispatcher.h"
#include "ZERB/core/DispatchQueue.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace ZERB {

class DispatcherThread;
class ICore;
class IDispatchContext;
class ObjectRegistry;
class PacketHandler;

// Counted; one per core, count 0 after construction. The road of an incoming packet: dispatch runs
// on the thread that read it (see PacketHandler): the header is decoded there and an answer
// completes its call there. A call joins the dispatch queue, whose turns ("DispatcherThreads" of
// them) bound how many calls of the core run at once, on whatever thread. When a turn is free, the
// reading thread takes it and offers it, with the work of running calls, to the reactor whose loop
// read the call (net::IReactor::offerBlockingWork): taken, that same thread runs the queue's calls,
// this one first unless a dispatcher thread was quicker, once the callbacks of its cycle are done,
// with the reactor's loop lent to it; another reactor thread takes the loop when the calls have
// run for a millisecond or wait, so no channel waits longer for a servant, and a quick call wakes
// no other thread.
// Refused (the cycle's work is already taken, the reactor has no thread to spare, or the reading
// thread is no reactor's), the turn goes back and a dispatcher thread takes it. With every turn
// held the call waits until a holder takes it. Either way the thread that runs the servant writes
// its answer, and calls start in the order they were queued.
//
// StartProcessing and StopProcessing are called by the core, once each, on one thread; dispatch
// from any thread at any time, from several at once. Packets still queued at stop, and packets
// dispatched before the start or after the stop, are destroyed unhandled: no servant runs and
// nothing is answered or completed.
class DispatcherPool : public IPacketDispatcher
{
public:
    DispatcherPool();
    // Stops the threads if the owner did not. REQUIRES: not run on one of the pool's own threads
    // (the core keeps its reference until after StopProcessing; connections only borrow the pool
    // through their own counted references and drop them when they close).
    ~DispatcherPool() override;

    // Hands the packet to the packet handler on the calling thread, then a call to the dispatch
    // queue; the packet belongs to the pool from then on. held goes with a call until it has run
    // (or is dropped unrun) and is given back at once for anything else. Never throws. REQUIRES:
    // packet and context not null.
    void dispatch(PacketPtr packet, IDispatchContext* context, HeldCall held = HeldCall());

    // A connection's side: its packet factory is a PacketFactory, and the packets it reads are
    // dispatched as above with that factory as their context.
    Common::SmartPtr<IPacketFactory> createPacketFactory(ICore* core, IPacketConnection* connection,
                                                         IPacketProtocol* protocol) override;
    void dispatch(PacketPtr packet, IPacketFactory* factory, HeldCall held) override;

    // Makes the packet handler over the core and registry (both referenced by it) and starts count
    // dispatcher threads that run calls through it; count calls may run at once from then on. A
    // count of 0 starts no dispatcher thread and runs no call: calls then stay queued. Throws when
    // a thread cannot be started, with the threads already started running until StopProcessing.
    void StartProcessing(size_t const& count, ICore* core, ObjectRegistry* registry);
    // Ends the dispatch queue, drops the packet handler, joins every thread and destroys what is
    // still queued. A second call does nothing.
    void StopProcessing();

    // The calls waiting for a turn at this moment.
    size_t waitingCalls() const;

private:
    DispatchQueue m_dispatchQueue;
    // Taken by dispatch for the moment it copies the handler's pointer, so the stop can drop it
    // while reading threads still deliver.
    Common::LockImpl m_handlerLock;
    std::shared_ptr<PacketHandler> m_packetHandler GUARDED_BY(m_handlerLock);
    std::vector<std::unique_ptr<DispatcherThread>> m_threads;
};

} // namespace ZERB
