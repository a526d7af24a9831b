// The connector thread of a tunnel store: opens the far channel of every accepted tunnel.
#pragma once

#include "Common/BlockingQueue.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/OwnedThread.h"
#include "Common/SmartPtr.h"

#include <string>

namespace net {

class TunnelEndPoint;
class TunnelStore;

// Serves requests one at a time, in the order submitted, on its thread
// ("trellon.TunnelCreatorThread"); a failed connection is logged on "trellon.net.TunnelCreatorThread",
// closes its near end point and is not retried. While running the connector holds its store.
//
// The connector lock only orders startProcessing and stopProcessing; the thread never takes it,
// and it is not held while an end point is closed. The connector must not be released on its own
// thread (the store releases it after stopProcessing); released while running, it stops first.
class TunnelCreatorThread : public virtual Common::IRefCnt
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
    // Queues a request. Before the first start it waits for the thread; once the connector has
    // stopped it is refused and the near end point closed, so that its client does not wait for a
    // far side that never comes. Any thread.
    void submit(Common::SmartPtr<TunnelEndPoint> nearEnd, const char* remoteUri, const char* remoteOptions);

private:
    // The thread's body: serves until the queue is stopped.
    void run(TunnelStore& store);
    void serve(TunnelStore& store, const TunnelCreationRequest& request);

    Common::LockImpl m_lock;
    Common::BlockingQueue<TunnelCreationRequest> m_queue;
    // Last member: joined before the queue goes.
    Common::OwnedThread m_thread GUARDED_BY(m_lock);
};

} // namespace net
