// The connector thread of a tunnel store: opens the far channel of every accepted tunnel.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"

#include <deque>
#include <string>

namespace net {

class TunnelEndPoint;
class TunnelStore;

// Serves requests one at a time, in the order submitted, on its thread
// ("trellon.TunnelCreatorThread"); a failed connection is logged on "trellon.net.TunnelCreatorThread",
// closes its near end point and is not retried. The connector lock guards the queue, the stop flag,
// the thread handle and the store; it is not held while a request is served or an end point closed.
// While running the connector holds its store.
class TunnelCreatorThread : public virtual Common::IRefCnt, public Common::PlatformThread::IDelegate
{
public:
    struct TunnelCreationRequest
    {
        Common::SmartPtr<TunnelEndPoint> nearEnd;
        std::string remoteUri;
        std::string remoteOptions;
    };

    // Stopped, count 0.
    TunnelCreatorThread();
    ~TunnelCreatorThread() override;

    // Starts the thread; net::InternalException "Thread already running" when it runs.
    void startProcessing(TunnelStore* store);
    // Stops the thread after the request in hand and waits for it; the near end points of requests
    // still queued are closed. net::InternalException "Thread already stopped" when it does not run.
    // Not from the connector thread; holding no store or tunnel lock.
    void stopProcessing();
    // Queues a request; served only while the thread runs.
    void submit(Common::SmartPtr<TunnelEndPoint> nearEnd, const char* remoteUri, const char* remoteOptions);

private:
    void ThreadMain() override;
    // One request, without the connector lock.
    void serve(TunnelStore& store, const TunnelCreationRequest& request);

    Common::LockImpl m_lock;
    Common::ConditionVariable m_condition;
    unsigned long m_thread;
    Common::SmartPtr<TunnelStore> m_store;
    std::deque<TunnelCreationRequest> m_queue;
    bool m_stop;
};

} // namespace net
