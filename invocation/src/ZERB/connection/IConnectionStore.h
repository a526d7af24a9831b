// The connection store, as the connections it keeps see it.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class BaseConnection;

// Counted. A connection that was stored tells its store when it has closed, so the store forgets
// it; a connection the store does not hold is only logged by the store.
class IConnectionStore : public virtual Common::IRefCnt
{
public:
    ~IConnectionStore() override {}
    // Forgets the connection. Called by a closing connection: from close() after it has released
    // its own lock, from onClose() on the reactor thread with its lock held (so the store must not
    // call back into that connection under its own lock). Must not throw.
    virtual void removeConnection(BaseConnection* connection) = 0;
};

} // namespace ZERB
