#include "q7rapilib/FlushQueue.h"

#include "q7rapilib/Flusher.h"
#include "q7rapilib/Session.h"

#include "Common/Logging.h"

namespace q7rapilib {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.FlushQueue")

FlushQueue::FlushQueue(ThreadState& engineLock, Session& session)
    : m_EngineLock(engineLock),
      m_Session(session),
      m_Room(&m_RoomLock),
      m_ValueLimit(kValueLimit),
      m_HeldBytes(0),
      m_NextTicket(0),
      m_Admitted(0),
      m_Runs(0),
      m_Waiting(0),
      m_Stopped(false)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

FlushQueue::~FlushQueue()
{
    LOG4CXX_TRACE(logger(), "dtor");
    // The session stops its queue before its last reference can go; should the worker itself
    // drop it nonetheless, it must not wait for itself.
    if (m_Thread.isCurrent())
    {
        m_Queue.stop();
        return;
    }
    stop();
}

void FlushQueue::start()
{
    LOG4CXX_TRACE(logger(), "start");
    m_Queue.reopen();
    {
        Common::AutoLock room(m_RoomLock);
        m_Stopped = false;
        m_Admitted = m_NextTicket;
    }
    m_Thread.start("q7rapilib.FlushQueue", [this] {
        try
        {
            threadMain();
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "the write queue");
        }
    });
}

void FlushQueue::addFlush(std::unique_ptr<Flusher> flusher)
{
    LOG4CXX_TRACE(logger(), "addFlush");
    const std::size_t bytes = flusher->heldBytes();
    {
        Common::AutoLock room(m_RoomLock);
        const uint64_t ticket = m_NextTicket++;
        const uint64_t run = m_Runs;
        ++m_Waiting;
        while (run == m_Runs && !m_Stopped &&
               (ticket != m_Admitted || (m_HeldBytes > 0 && m_HeldBytes + bytes > m_ValueLimit)))
            m_Room.Wait();
        --m_Waiting;
        if (run != m_Runs || m_Stopped)
        {
            LOG4CXX_DEBUG(logger(), "addFlush: the queue has stopped, request " << flusher->requestNr() << " dropped");
            return;
        }
        ++m_Admitted;
        m_HeldBytes += bytes;
        // Still under the room lock, so the writes reach the queue in the order they were let in.
        m_Queue.push(std::move(flusher));
    }
    // The next in line may fit as well.
    m_Room.Broadcast();
}

void FlushQueue::stop()
{
    LOG4CXX_TRACE(logger(), "stop");
    // The queue ends before the waiters are sent away, so that once a waiter has returned no write
    // queued behind the running one can still be handed to the worker.
    m_Queue.stop();
    refuseWrites();
    m_Thread.join();
}

void FlushQueue::refuseWrites()
{
    {
        Common::AutoLock room(m_RoomLock);
        m_Stopped = true;
        // A caller still waiting from this run is never let into a later one.
        ++m_Runs;
    }
    m_Room.Broadcast();
}

void FlushQueue::releaseRoom(std::size_t bytes)
{
    {
        Common::AutoLock room(m_RoomLock);
        m_HeldBytes -= bytes;
    }
    m_Room.Broadcast();
}

#ifdef VELMO_UNIT_TESTS
void FlushQueue::setValueLimitForTesting(std::size_t bytes)
{
    {
        Common::AutoLock room(m_RoomLock);
        m_ValueLimit = bytes;
    }
    m_Room.Broadcast();
}

std::size_t FlushQueue::heldBytesForTesting() const
{
    Common::AutoLock room(m_RoomLock);
    return m_HeldBytes;
}

int FlushQueue::waitingForTesting() const
{
    Common::AutoLock room(m_RoomLock);
    return m_Waiting;
}
#endif

q7ifc::IVelmo* FlushQueue::sessionEngine() const
{
    return m_Session.getVelmo();
}

void FlushQueue::threadMain()
{
    LOG4CXX_TRACE(logger(), "enter ThreadMain");
    for (;;)
    {
        std::unique_ptr<Flusher> flusher;
        // A stopped queue hands out nothing more: what is left is dropped unconfirmed.
        if (!m_Queue.pop(flusher))
        {
            std::size_t bytes = 0;
            for (const std::unique_ptr<Flusher>& left : m_Queue.takeAll())
                bytes += left->heldBytes();
            releaseRoom(bytes);
            LOG4CXX_TRACE(logger(), "leave ThreadMain");
            return;
        }
        {
            Common::AutoLock engine(m_EngineLock.mutex());
            q7ifc::IVelmo* velmo = sessionEngine();
            if (!velmo)
            {
                // The engine is closed: nothing queued can be written any more, and no caller may
                // wait for room that no write will give back.
                LOG4CXX_TRACE(logger(), "leave ThreadMain (no API)");
                refuseWrites();
                return;
            }
            flusher->run(velmo);
        }
        flusher->complete();
        // The room is the write's until its values are gone.
        const std::size_t bytes = flusher->heldBytes();
        flusher.reset();
        releaseRoom(bytes);
    }
}

} // namespace q7rapilib
