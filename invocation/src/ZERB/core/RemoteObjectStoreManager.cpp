/*
 * Opens a peer's object store by resolving its uri through the core and wrapping the resulting
 * stub in a new register.
 */
#include "ZERB/core/RemoteObjectStoreManager.h"

#include "ZERB/core/LocalObjectStore.h"
#include "ZERB/core/RemoteObjectStore.h"

#include <memory>
#include <string>

namespace ZERB {

RemoteObjectStoreManager::RemoteObjectStoreManager(ICore* core) : m_core(core) {}

RemoteObjectStore* RemoteObjectStoreManager::getRemoteObjectStore(char const* uri, char const* options)
{
    // The store id becomes the query: with id 7, "x" turns into "x?7". The uri must not be null,
    // since a string is built from it.
    const std::string text = std::string(uri) + "?" + std::to_string(LocalObjectStore::getObjectStoreId());
    const Common::SmartPtr<IRemoteObject> remote(m_core->uri2object(text.c_str(), options));
    const Common::SmartPtr<internals::ObjectStoreStub> stub(
        dynamic_cast<internals::ObjectStoreStub*>(internals::IObjectStore::narrow(remote.get())));
    return new RemoteObjectStore(uri, stub.get());
}

} // namespace ZERB
