#include "q7rapilib/FlushQueue.h"

#include "q7rapilib/Flusher.h"
#include "q7rapilib/Session.h"

#include "Common/Logging.h"

namespace q7rapilib {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.FlushQueue")

FlushQueue::FlushQueue(ThreadState& engineLock, Session& session) : m_EngineLock(engineLock), m_Session(session)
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
    m_Queue.push(std::move(flusher));
}

void FlushQueue::stop()
{
    LOG4CXX_TRACE(logger(), "stop");
    m_Queue.stop();
    m_Thread.join();
}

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
            m_Queue.takeAll();
            LOG4CXX_TRACE(logger(), "leave ThreadMain");
            return;
        }
        {
            Common::AutoLock engine(m_EngineLock.mutex());
            q7ifc::IVelmo* velmo = sessionEngine();
            if (!velmo)
            {
                // The engine is closed: nothing queued can be written any more.
                LOG4CXX_TRACE(logger(), "leave ThreadMain (no API)");
                return;
            }
            flusher->run(velmo);
        }
        flusher->complete();
    }
}

} // namespace q7rapilib
