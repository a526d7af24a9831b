// A session's write-back queue: value writes run one at a time, in arrival order, on one worker.
#pragma once

#include "q7rapilib/ThreadState.h"

#include "Common/BlockingQueue.h"
#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"

#include <cstddef>
#include <cstdint>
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
// The writes queued and the one running cost at most kValueLimit bytes of memory between them
// (Flusher::heldBytes: each write whole, not only its values), so a client that writes faster
// than the engine takes its writes waits in its own one-way calls, and its connection's reading
// with them, instead of growing the host; many small writes meet the bound as soon as few large
// ones. A write larger than the whole bound waits for an empty queue.
//
// Threads: addFlush from any thread, holding no lock of the session's (it may wait for room);
// start and stop by the session, one at a time. stop must not be called with the engine lock
// held (the write in progress needs it to finish). The destructor stops the worker; writes still
// queued are dropped without confirmation. The queue must outlive every addFlush in progress.
class FlushQueue
{
public:
    // Bytes the queued and running writes cost at most.
    static constexpr std::size_t kValueLimit = std::size_t(16) << 20;

    FlushQueue(ThreadState& engineLock, Session& session);
    ~FlushQueue();
    FlushQueue(const FlushQueue&) = delete;
    FlushQueue& operator=(const FlushQueue&) = delete;

    // Starts the worker; std::runtime_error when the system gives no thread.
    void start();
    // Queues the write at the back once the writes ahead of it leave room for it, waiting on the
    // calling thread for as long as that takes; callers are let in in the order they came. After
    // stop, also for a caller that was waiting, the write is dropped unconfirmed.
    void addFlush(std::unique_ptr<Flusher> flusher);
    // The write being run is finished and confirmed; the ones behind it are dropped unconfirmed,
    // and every addFlush waiting for room returns at once. Returns once the worker has ended.
    void stop();

#ifdef VELMO_UNIT_TESTS
    // Lets a test fill the queue without 16 MiB of values.
    void setValueLimitForTesting(std::size_t bytes);
    // The bytes the queued and running writes hold.
    std::size_t heldBytesForTesting() const;
    // Callers of addFlush waiting for room.
    int waitingForTesting() const;
#endif

private:
    void threadMain();
    // Refuses writes from now on and sends every caller waiting for room away.
    void refuseWrites();
    // Gives back the room of a write that has ended, and lets the next waiter look.
    void releaseRoom(std::size_t bytes);
    // The session's engine, null once closed. The queue's engine lock is its session's, which the
    // analysis cannot tie to the session's own name for it: the body is exempt, its callers are
    // checked.
    q7ifc::IVelmo* sessionEngine() const REQUIRES(m_EngineLock.mutex()) NO_THREAD_SAFETY_ANALYSIS;

    ThreadState& m_EngineLock;
    // The owner; not counted, which would make a cycle through its own member.
    Session& m_Session;
    Common::BlockingQueue<std::unique_ptr<Flusher>> m_Queue;
    // Guards the room; taken before the queue's own lock, never with the engine lock.
    mutable Common::LockImpl m_RoomLock;
    Common::ConditionVariable m_Room;
    std::size_t m_ValueLimit GUARDED_BY(m_RoomLock);
    std::size_t m_HeldBytes GUARDED_BY(m_RoomLock);
    // Tickets in arrival order: the caller whose ticket is m_Admitted is the next one let in.
    uint64_t m_NextTicket GUARDED_BY(m_RoomLock);
    uint64_t m_Admitted GUARDED_BY(m_RoomLock);
    // Counts the stops: a caller waiting across one is sent away, whatever a restart does.
    uint64_t m_Runs GUARDED_BY(m_RoomLock);
    int m_Waiting GUARDED_BY(m_RoomLock);
    bool m_Stopped GUARDED_BY(m_RoomLock);
    // Last: joined before the members its body uses go.
    Common::OwnedThread m_Thread;
};

} // namespace q7rapilib
