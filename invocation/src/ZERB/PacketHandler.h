// The thread that decodes every incoming packet's header.
#pragma once

#include "Common/OwnedThread.h"
#include "ZERB/DirectDispatch.h"
#include "ZERB/PacketQueue.h"

namespace ZERB {

class ICore;
class ObjectRegistry;

// Takes packets from the incoming queue in arrival order, decodes their header, completes results
// and error answers itself and passes calls on to the dispatch queue. One per core, so answers and
// the hand-over of calls keep the arrival order across all connections of the core. Nothing
// thrown while handling one packet ends the thread: it logs at ERROR and destroys the packet.
//
// The queues must outlive the handler. The thread runs from start until the incoming queue ends;
// the destructor joins it (the owner stops the queue first).
class PacketHandler
{
public:
    PacketHandler(PacketQueue& incoming, PacketQueue& dispatchQueue, ICore* core, ObjectRegistry* registry);
    ~PacketHandler();
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    // Starts the thread "ZERB.PacketHandler". Throws when the system gives no thread.
    void start();
    // Waits for the thread, which ends once the incoming queue has been stopped.
    void join();

private:
    void ThreadMain();
    void handle(PacketQueueElement& element);

    PacketQueue& m_incoming;
    PacketQueue& m_dispatchQueue;
    DirectDispatch m_dispatch;
    Common::OwnedThread m_thread; // last: joined before the members its body uses go
};

} // namespace ZERB
