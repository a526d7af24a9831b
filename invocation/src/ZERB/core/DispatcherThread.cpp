/*
 * Runs one thread that alternates between waiting for a turn of the dispatch queue and running
 * queued calls with it, until the queue stops.
 */
#include "ZERB/core/DispatcherThread.h"

#include "Common/Logging.h"
#include "ZERB/core/DispatchQueue.h"
#include "ZERB/core/PacketHandler.h"

#include <log4cxx/logger.h>

#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.DispatcherThread")

DispatcherThread::DispatcherThread(DispatchQueue& dispatchQueue, std::shared_ptr<PacketHandler> handler)
    : m_dispatchQueue(dispatchQueue), m_handler(std::move(handler))
{
}

DispatcherThread::~DispatcherThread() = default;

void DispatcherThread::start()
{
    // The body captures this, so the object must keep its address until joined.
    m_thread.start("ZERB.DispatcherThread", [this] { ThreadMain(); });
}

void DispatcherThread::join()
{
    m_thread.join();
}

void DispatcherThread::ThreadMain()
{
    LOG4CXX_TRACE(logger(), "enter ThreadMain");
    // A true result means the turn is already taken; runCalls gives it back before the next wait.
    while (m_dispatchQueue.waitForTurn())
        m_handler->runCalls(m_dispatchQueue);
    LOG4CXX_TRACE(logger(), "leave ThreadMain");
}

} // namespace ZERB
