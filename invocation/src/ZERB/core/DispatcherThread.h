// One of the threads that run servants.
#pragma once

#include "Common/OwnedThread.h"

#include <memory>

namespace ZERB {

class DispatchQueue;
class PacketHandler;

// Waits for a call in the dispatch queue and a free turn, and runs calls with the turn until none
// is queued (PacketHandler::runCalls). Several run at once, beside the reactor's threads that run
// the calls they read, so two calls, even on one connection to one servant, may run in parallel
// when the queue has more than one turn. Nothing thrown while dispatching ends the thread.
//
// The queue must outlive the thread; the destructor joins it (the owner stops the queue first).
class DispatcherThread
{
public:
    DispatcherThread(DispatchQueue& dispatchQueue, std::shared_ptr<PacketHandler> handler);
    ~DispatcherThread();
    DispatcherThread(const DispatcherThread&) = delete;
    DispatcherThread& operator=(const DispatcherThread&) = delete;

    // Starts the thread "ZERB.DispatcherThread". Throws when the system gives no thread.
    void start();
    void join();

private:
    void ThreadMain();

    DispatchQueue& m_dispatchQueue;
    const std::shared_ptr<PacketHandler> m_handler;
    Common::OwnedThread m_thread; // last: joined before the members its body uses go
};

} // namespace ZERB
