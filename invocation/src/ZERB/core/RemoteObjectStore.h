// The lookup side of a peer's object store.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IConnection.h"
#include "ZERB/IObjectRegister.h"
#include "internals/ObjectStoreStub.h"

#include <string>

namespace ZERB {

// Counted, count 0 after construction. Keeps its stub and, after the first lookup, the stub's
// connection alive. No lock of its own: one thread at a time.
class RemoteObjectStore : public virtual IObjectRegister
{
public:
    // Takes a reference to stub, which must not be null.
    RemoteObjectStore(char const* uri, internals::ObjectStoreStub* stub);
    IRemoteObject* lookupRemoteObject(char const* name) override;

private:
    const std::string m_uri;
    const Common::SmartPtr<internals::ObjectStoreStub> m_stub;
    Common::SmartPtr<IConnection> m_connection;
};

} // namespace ZERB
