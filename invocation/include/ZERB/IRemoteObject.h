// A reference to an object of a peer core.
#pragma once

#include "Common/IRefCnt.h"
#include "ZERB/IdTypes.h"

namespace ZERB {

class ICompletionHandler;
class IConnection;
class IRemoteRequest;
struct MethodInfo;

// Counted. The peer's object id and the connection that leads there; it keeps the connection
// object alive, not the connection open. Any thread; many calls may run through one reference.
class IRemoteObject : public virtual Common::IRefCnt
{
public:
    // A new request for the method, count 0: two-way with a handler (which must outlive execute),
    // one-way without. A time-out of 0 means the core's "InvocationTimeout". Throws
    // TimeOutException "Connection to remote object has been terminated" once the connection has
    // closed.
    virtual IRemoteRequest* createRequest(MethodInfo const& method, ICompletionHandler* handler, int timeoutMs) = 0;
    // The same id over the same connection object; false for null.
    virtual bool RefersToSame(IRemoteObject* other) const = 0;
    virtual LocalObjectId_t const& getLocalObjectId() const = 0;
    // Not referenced; valid while the caller holds this reference.
    virtual IConnection* getConnection() const = 0;
    ~IRemoteObject() override {}
};

} // namespace ZERB
