// A reference to an object of the peer of one packet connection.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IRemoteObject.h"

namespace ZERB {

class Connection;

// Count 0 after construction. Holds its connection object (not the connection open); the object id
// and the connection never change, so every operation may run on any thread.
class RemoteObject : public IRemoteObject
{
public:
    // connection may be null (every request then fails as on a closed connection).
    RemoteObject(LocalObjectId_t const& id, Connection* connection);
    ~RemoteObject() override;

    // Two-way: the call is pending in the connection's packet factory from here on. The core's
    // "InvocationTimeout" replaces a time-out of 0 (5000 ms without a core).
    IRemoteRequest* createRequest(MethodInfo const& method, ICompletionHandler* handler, int timeoutMs) override;
    bool RefersToSame(IRemoteObject* other) const override;
    LocalObjectId_t const& getLocalObjectId() const override;
    IConnection* getConnection() const override;

private:
    const LocalObjectId_t m_id;
    const Common::SmartPtr<Connection> m_connection;
};

} // namespace ZERB
