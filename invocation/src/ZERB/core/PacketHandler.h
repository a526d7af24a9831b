// What the thread that read a whole packet does with it: decodes its dispatch header, completes an
// answer at once, and hands a call back to run.
#pragma once

#include "ZERB/core/DirectDispatch.h"
#include "ZERB/core/DispatchQueue.h"

namespace ZERB {

class ICore;
class IDispatchContext;
class ObjectRegistry;

// Runs on the thread that read the packet (a connection's reading thread, usually the reactor's
// leader), so an answer wakes its caller without a hand-off. It never runs a servant inside handle:
// other channels may wait while that thread reads. Any number of threads may use one handler at
// once (it has no state that changes; the completion handlers lock themselves). Nothing it is
// given throws out of its operations: a header that cannot be read costs its packet, logged at
// ERROR.
class PacketHandler
{
public:
    PacketHandler(ICore* core, ObjectRegistry* registry);
    ~PacketHandler();
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    // Results and error answers complete their call here (false). A call is moved into call with
    // its header decoded (true), for the caller to queue; whoever takes it from the queue may run
    // it through run. REQUIRES: packet and context not null.
    bool handle(PacketPtr packet, IDispatchContext* context, PacketQueueElement& call) noexcept;
    // Runs a call that handle gave out: its servant, and the answer of a two-way call. Any thread
    // that no channel waits for, while it holds a turn of the core's dispatch queue.
    void run(PacketQueueElement& call) noexcept;

private:
    DirectDispatch m_dispatch;
};

} // namespace ZERB
