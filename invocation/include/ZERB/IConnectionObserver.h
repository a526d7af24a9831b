// What a core tells its watcher about its connections, as they come and go.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IConnection;

// Counted; implemented by the watcher and set with ICore::setConnectionObserver. Only connections
// that completed their handshake are reported, each once opened and once closed (by either side),
// once getConnectionCounts counts the change. The calls run on the thread that stores or
// removes the connection (a caller's, the handshake thread or the reactor thread), possibly with
// that connection's lock held, never with the lock of the core or of its connection store. So an
// observer returns quickly, calls nothing of the connection or the core, never calls into a
// connection while holding a lock that it takes here, and must not throw.
class IConnectionObserver : public virtual Common::IRefCnt
{
public:
    virtual void connectionOpened(IConnection* /*connection*/) {}
    virtual void connectionClosed(IConnection* /*connection*/) {}
    ~IConnectionObserver() override {}
};

} // namespace ZERB
