// What the thread that read a whole packet does with it: decodes its dispatch header, completes an
// answer at once, hands a call on to the dispatcher threads.
#pragma once

#include "ZERB/DirectDispatch.h"
#include "ZERB/PacketQueue.h"

namespace ZERB {

class ICore;
class IDispatchContext;
class ObjectRegistry;

// Runs on the thread that read the packet (a connection's reading thread, usually the reactor's),
// so an answer wakes its caller without a hand-off and a call reaches a dispatcher thread with one.
// It never runs a servant: other channels wait while this thread is busy, and a servant may take
// as long as it likes. Any number of reading threads may use one handler at once (it has no state
// of its own; the completion handlers and the queue lock themselves). Nothing it is given throws
// out of handle: a header that cannot be read costs its packet, logged at ERROR.
//
// The dispatch queue must outlive the handler.
class PacketHandler
{
public:
    PacketHandler(PacketQueue& dispatchQueue, ICore* core, ObjectRegistry* registry);
    ~PacketHandler();
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    // Results and error answers complete their call here; calls go to the dispatch queue in the
    // order handle sees them (once the queue has stopped, they are destroyed unhandled).
    // REQUIRES: packet and context not null.
    void handle(PacketPtr packet, IDispatchContext* context) noexcept;

private:
    PacketQueue& m_dispatchQueue;
    DirectDispatch m_answers;
};

} // namespace ZERB
