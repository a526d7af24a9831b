// Opens the lookup side of peers' object stores for one core.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"

namespace ZERB {

class RemoteObjectStore;

// Counted, count 0 after construction. Holds its core; the core's shutdown drops the core's only
// reference to the manager, which ends the cycle. Any thread.
class RemoteObjectStoreManager : public virtual Common::IRefCnt
{
public:
    explicit RemoteObjectStoreManager(ICore* core);
    // A new register (count 0) for the store of the peer at uri (which carries no query of its
    // own); the exceptions of ICore::uri2object pass through. Nothing is cached.
    RemoteObjectStore* getRemoteObjectStore(char const* uri, char const* options);

private:
    const Common::SmartPtr<ICore> m_core;
};

} // namespace ZERB
