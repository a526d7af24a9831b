// One of the threads that run servants.
#pragma once

#include "Common/OwnedThread.h"
#include "ZERB/DirectDispatch.h"
#include "ZERB/PacketQueue.h"

namespace ZERB {

class ICore;
class ObjectRegistry;

// Takes calls from the dispatch queue and dispatches each to its servant's skeleton. Several run
// at once, so two calls, even on one connection to one servant, may run in parallel. Nothing
// thrown while dispatching ends the thread.
//
// The queue must outlive the thread; the destructor joins it (the owner stops the queue first).
class DispatcherThread
{
public:
    DispatcherThread(PacketQueue& dispatchQueue, int coInitModel, ICore* core, ObjectRegistry* registry);
    ~DispatcherThread();
    DispatcherThread(const DispatcherThread&) = delete;
    DispatcherThread& operator=(const DispatcherThread&) = delete;

    // Starts the thread "ZERB.DispatcherThread". Throws when the system gives no thread.
    void start();
    void join();

private:
    void ThreadMain();

    PacketQueue& m_dispatchQueue;
    DirectDispatch m_dispatch;
    const int m_coInitModel;
    Common::OwnedThread m_thread; // last: joined before the members its body uses go
};

} // namespace ZERB
