/*
 * Connects tunnels to their far sides on one background thread, so that a submitter does not wait
 * for the connection. A submitted request goes through the queue to the thread's loop, which hands
 * it to the store. A request that is refused, fails to connect or is still queued at
 * stopProcessing has its near end closed. Starting and stopping must alternate and are serialized
 * by the lock; submitting takes no lock here and relies on the queue.
 */
#include "net/TunnelCreatorThread.h"

#include "Common/Logging.h"
#include "net/InternalException.h"
#include "net/Redaction.h"
#include "net/TunnelEndPoint.h"
#include "net/TunnelStore.h"

#include <log4cxx/logger.h>

#include <deque>
#include <exception>
#include <utility>

namespace net {

COMMON_DEFINE_LOGGER(logger, "trellon.net.TunnelCreatorThread")

TunnelCreatorThread::TunnelCreatorThread() = default;

TunnelCreatorThread::~TunnelCreatorThread()
{
    // Joined by m_thread's destructor once told to stop; what is still queued is released with
    // the queue.
    m_queue.stop();
}

void TunnelCreatorThread::startProcessing(TunnelStore* store)
{
    LOG4CXX_TRACE(logger(), "startProcessing");
    Common::AutoLock guard(m_lock);
    if (m_thread.joinable())
        throw InternalException("Thread already running", true);
    // An earlier stopProcessing leaves the queue stopped, so it is reopened before the new thread
    // begins to pop.
    m_queue.reopen();
    // The thread's function keeps its own reference, so the store outlives the run.
    const Common::SmartPtr<TunnelStore> held(store);
    try
    {
        m_thread.start("trellon.TunnelCreatorThread", [this, held] { run(*held); });
    }
    catch (const std::exception&)
    {
        // Undoes the reopening: without a thread, submit must close near ends instead of queueing
        // them.
        m_queue.stop();
        throw InternalException("unable to start the tunnel connector thread", true);
    }
}

void TunnelCreatorThread::stopProcessing()
{
    LOG4CXX_TRACE(logger(), "stopProcessing");
    std::deque<TunnelCreationRequest> unserved;
    {
        Common::AutoLock guard(m_lock);
        if (!m_thread.joinable())
            throw InternalException("Thread already stopped", true);
        // The order matters: stopping the queue lets run leave its loop, and the join then waits
        // for a request still being served. Only after that are the leftovers taken, when the
        // thread can pop no more.
        m_queue.stop();
        m_thread.join();
        unserved = m_queue.takeAll();
    }
    // Nobody would ever serve them: their clients must not wait for a far side that never comes.
    // Closed without the connector lock, since closing takes the tunnel's and the store's locks.
    if (!unserved.empty())
        LOG4CXX_DEBUG(logger(), "stopProcessing: closing " << unserved.size() << " tunnels that were still queued");
    for (const TunnelCreationRequest& request : unserved)
        request.nearEnd->close();
}

void TunnelCreatorThread::submit(Common::SmartPtr<TunnelEndPoint> nearEnd, const char* remoteUri,
                                 const char* remoteOptions)
{
    LOG4CXX_TRACE(logger(), "submit");
    // The near end is copied, not moved, because a refused push still has to close it below.
    TunnelCreationRequest request{nearEnd, remoteUri, remoteOptions ? remoteOptions : ""};
    if (m_queue.push(std::move(request)))
        return;
    LOG4CXX_DEBUG(logger(), "submit: the connector has stopped; " << nearEnd->ToString() << " is closed");
    nearEnd->close();
}

void TunnelCreatorThread::run(TunnelStore& store)
{
    TunnelCreationRequest request;
    while (m_queue.pop(request))
    {
        serve(store, request);
        request = TunnelCreationRequest(); // released before the next wait
    }
}

void TunnelCreatorThread::serve(TunnelStore& store, const TunnelCreationRequest& request)
{
    // An exception from connecting is caught here, so it costs only this request and run goes on
    // to the next.
    try
    {
        store.connectEndpoints(request.nearEnd, request.remoteUri.c_str(), request.remoteOptions.c_str());
        return;
    }
    catch (const std::exception& e)
    {
        LOG4CXX_WARN(logger(), "while connecting to '" << maskUriSecrets(request.remoteUri) << "' using options '"
                                                       << maskOptionSecrets(request.remoteOptions.c_str())
                                                       << "' on behalf of '" << request.nearEnd->ToString()
                                                       << "' exception caught:" << e.what());
    }
    catch (...)
    {
        LOG4CXX_WARN(logger(), "while connecting to '" << maskUriSecrets(request.remoteUri) << "' using options '"
                                                       << maskOptionSecrets(request.remoteOptions.c_str())
                                                       << "' on behalf of '" << request.nearEnd->ToString()
                                                       << "' an unknown exception was caught");
    }
    request.nearEnd->close();
}

} // namespace net
