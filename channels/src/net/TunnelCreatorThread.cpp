#include "net/TunnelCreatorThread.h"

#include "net/InternalException.h"
#include "net/Redaction.h"
#include "net/TunnelEndPoint.h"
#include "net/TunnelStore.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

namespace net {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.net.TunnelCreatorThread");
    return instance;
}

} // namespace

TunnelCreatorThread::TunnelCreatorThread() : m_condition(&m_lock), m_thread(0), m_stop(true) {}

TunnelCreatorThread::~TunnelCreatorThread() = default;

void TunnelCreatorThread::startProcessing(TunnelStore* store)
{
    LOG4CXX_TRACE(logger(), "startProcessing");
    Common::AutoLock guard(m_lock);
    if (m_thread != 0)
        throw InternalException("Thread already running", true);
    m_stop = false;
    m_store = store;
    if (!Common::PlatformThread::Create(0, this, &m_thread))
    {
        m_stop = true;
        m_store = nullptr;
        m_thread = 0;
        throw InternalException("unable to start the tunnel connector thread", true);
    }
}

void TunnelCreatorThread::stopProcessing()
{
    LOG4CXX_TRACE(logger(), "stopProcessing");
    unsigned long thread;
    {
        Common::AutoLock guard(m_lock);
        if (m_thread == 0)
            throw InternalException("Thread already stopped", true);
        m_stop = true;
        m_condition.Signal();
        thread = m_thread;
    }
    Common::PlatformThread::Join(thread);

    std::deque<TunnelCreationRequest> unserved;
    Common::SmartPtr<TunnelStore> store;
    {
        Common::AutoLock guard(m_lock);
        unserved.swap(m_queue);
        store = std::exchange(m_store, nullptr);
        m_thread = 0;
    }
    // Nobody would ever serve them: their clients must not wait for a far side that never comes.
    if (!unserved.empty())
        LOG4CXX_DEBUG(logger(), "stopProcessing: closing " << unserved.size() << " tunnels that were still queued");
    for (const TunnelCreationRequest& request : unserved)
        request.nearEnd->close();
}

void TunnelCreatorThread::submit(Common::SmartPtr<TunnelEndPoint> nearEnd, const char* remoteUri,
                                 const char* remoteOptions)
{
    LOG4CXX_TRACE(logger(), "submit");
    Common::AutoLock guard(m_lock);
    m_queue.push_back(TunnelCreationRequest{nearEnd, remoteUri, remoteOptions ? remoteOptions : ""});
    m_condition.Signal();
}

void TunnelCreatorThread::ThreadMain()
{
    Common::PlatformThread::SetName("trellon.TunnelCreatorThread");
    Common::AutoLock guard(m_lock);
    const Common::SmartPtr<TunnelStore> store = m_store;
    while (!m_stop)
    {
        if (m_queue.empty())
        {
            m_condition.Wait();
            continue;
        }
        TunnelCreationRequest request = m_queue.front();
        m_queue.pop_front();
        Common::AutoUnlock unlocked(m_lock);
        serve(*store, request);
        request.nearEnd = nullptr; // released before the lock is taken again
    }
}

void TunnelCreatorThread::serve(TunnelStore& store, const TunnelCreationRequest& request)
{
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
