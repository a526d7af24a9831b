// The core's object store: names to local objects, served to peers under object id -1.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IObjectRegistrar.h"
#include "internals/ObjectStoreSkel.h"

#include <map>
#include <string>

namespace ZERB {

// Counted, count 0 after construction. The name table holds one reference to each published
// object. Any thread; one leaf lock guards the table, and no published object is called under it
// except for the destruction of one whose last reference the table drops.
class LocalObjectStore : public virtual internals::ObjectStoreSkeleton, public virtual IObjectRegistrar
{
public:
    LocalObjectStore();
    ~LocalObjectStore() override;

    IObject* lookupObject(char const* name) override;
    void registerObject(char const* name, IObject* object) override;
    void unregisterObject(char const* name) override;

    IObject* lookupObject(wchar_t const* name);
    void registerObject(wchar_t const* name, IObject* object);
    void unregisterObject(wchar_t const* name);

    // The remote method: the id of the object published under the name, 0 when there is none (or
    // the object was never activated). Runs on dispatcher threads.
    int getObjectId(wchar_t const* objectName) override;

    static LocalObjectId_t getObjectStoreId() { return -1; }

private:
    // The published object with a reference of the caller's own, taken under the lock so that a
    // concurrent withdrawal cannot free it first; null when absent (logged at WARN).
    Common::SmartPtr<IObject> find(wchar_t const* name);

    Common::LockImpl m_lock;
    std::map<std::wstring, Common::SmartPtr<IObject>> m_names GUARDED_BY(m_lock);
};

} // namespace ZERB
