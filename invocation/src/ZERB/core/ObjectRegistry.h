// The servants that one core has activated, by local object id.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"
#include "ZERB/IdTypes.h"
#include "ZERB/core/ActivatedSkeleton.h"

#include <map>

namespace ZERB {

class ISkeletonObject;

// Counted, count 0 after construction. Holds a counted reference to its core and one to each
// registered servant; registering also gives the servant a reference to the core, and the core
// breaks that cycle at shutdown. Ids handed out are 1, 2, 3, ... and never reused.
//
// Every operation may run on any thread; one leaf lock serialises them. The registering operations
// call the servant (getLocalObjectId, setLocalObjectId, getActivateLogName) with the lock held, so
// those must not call back into the registry. Null servants are refused by the core before they
// get here.
class ObjectRegistry : public virtual Common::IRefCnt
{
public:
    // core may be null.
    explicit ObjectRegistry(ICore* core);
    // Logs at WARN the servants still registered, in id order, and releases them.
    ~ObjectRegistry() override;

    // Registers the servant under the next id. A servant that already has an id (registered before,
    // even if unregistered since) throws ZERB::InvalidUseException "ObjectRegistry::Register:
    // 'hostedObject' was already registered". An id that is already taken (registered explicitly)
    // throws the "object with id'..." text of the explicit form; that id stays used up. file may be
    // null (kept as "").
    void Register(ISkeletonObject* servant, char const* file, int line);
    // Registers the servant under the given id (the core's object store under -1) without looking
    // at the servant's own id or the counter. An id that is taken throws ZERB::InvalidUseException
    // "object with id'<id>' and name '<name>' was already activated from <file>(<line>)", naming the
    // registration that holds it; nothing changes.
    void Register(LocalObjectId_t const& id, ISkeletonObject* servant, char const* file, int line);
    // Removes the entry of the servant's current id; the servant keeps its id and core. Throws
    // ZERB::InvalidUseException "ObjectRegistry::Unregister: 'objID' does not exist in map" when no
    // entry has that id.
    void Unregister(ISkeletonObject* servant);
    // Copies the record of the id into out (with its own reference to the servant) and returns
    // true; returns false and leaves out alone when the id is not registered.
    bool getActivatedSkeleton(LocalObjectId_t const& id, ActivatedSkeleton& out) const;

private:
    // The insertion step of both Register forms. REQUIRES: m_lock held.
    void Register_nolock(LocalObjectId_t const& id, ISkeletonObject* servant, char const* file, int line)
        REQUIRES(m_lock);

    const Common::SmartPtr<ICore> m_core;
    mutable Common::LockImpl m_lock;
    LocalObjectId_t m_lastObjectId GUARDED_BY(m_lock);
    std::map<LocalObjectId_t, ActivatedSkeleton> m_entries GUARDED_BY(m_lock);
};

} // namespace ZERB
