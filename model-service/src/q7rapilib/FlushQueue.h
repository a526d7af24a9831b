// A session's write-back queue: value writes run one at a time, in arrival order, on one worker.
#pragma once

#include "q7rapilib/ThreadState.h"

#include "Common/BlockingQueue.h"
#include "Common/OwnedThread.h"

#include <memory>

namespace q7ifc {
class IVelmo;
}

namespace q7rapilib {

class Flusher;
class Session;

// Owned by its session. Each write runs under the session's engine lock and is confirmed with no
// lock held; the worker never holds the queue lock and the engine lock together.
//
// Threads: addFlush from any thread; start and stop by the session, one at a time. stop must not
// be called with the engine lock held (the write in progress needs it to finish). The destructor
// stops the worker; writes still queued are dropped without confirmation.
class FlushQueue
{
public:
    FlushQueue(ThreadState& engineLock, Session& session);
    ~FlushQueue();
    FlushQueue(const FlushQueue&) = delete;
    FlushQueue& operator=(const FlushQueue&) = delete;

    // Starts the worker; std::runtime_error when the system gives no thread.
    void start();
    // Takes the write and queues it at the back; after stop it is dropped unconfirmed.
    void addFlush(std::unique_ptr<Flusher> flusher);
    // The write being run is finished and confirmed; the ones behind it are dropped unconfirmed.
    // Returns once the worker has ended.
    void stop();

private:
    void threadMain();
    // The session's engine, null once closed. The queue's engine lock is its session's, which the
    // analysis cannot tie to the session's own name for it: the body is exempt, its callers are
    // checked.
    q7ifc::IVelmo* sessionEngine() const REQUIRES(m_EngineLock.mutex()) NO_THREAD_SAFETY_ANALYSIS;

    ThreadState& m_EngineLock;
    // The owner; not counted, which would make a cycle through its own member.
    Session& m_Session;
    Common::BlockingQueue<std::unique_ptr<Flusher>> m_Queue;
    // Last: joined before the members its body uses go.
    Common::OwnedThread m_Thread;
};

} // namespace q7rapilib
