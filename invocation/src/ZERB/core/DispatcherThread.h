// One of the threads that run servants.
#pragma once

#include "Common/OwnedThread.h"
#include "ZERB/core/DirectDispatch.h"

namespace ZERB {

class DispatchQueue;
class ICore;
class ObjectRegistry;

// Waits for a call in the dispatch queue and a free turn, and runs calls with the turn until none
// is queued. Several run at once, beside the reactor's threads that run the calls they read, so
// two calls, even on one connection to one servant, may run in parallel when the queue has more
// than one turn. Nothing thrown while dispatching ends the thread.
//
// The queue must outlive the thread; the destructor joins it (the owner stops the queue first).
class DispatcherThread
{
public:
    DispatcherThread(DispatchQueue& dispatchQueue, int coInitModel, ICore* core, ObjectRegistry* registry);
    ~DispatcherThread();
    DispatcherThread(const DispatcherThread&) = delete;
    DispatcherThread& operator=(const DispatcherThread&) = delete;

    // Starts the thread "ZERB.DispatcherThread". Throws when the system gives no thread.
    void start();
    void join();

private:
    void ThreadMain();

    DispatchQueue& m_dispatchQueue;
    DirectDispatch m_dispatch;
    const int m_coInitModel;
    Common::OwnedThread m_thread; // last: joined before the members its body uses go
};

} // namespace ZERB
