// A servant, as the core, its object registry and the dispatcher see it.
#pragma once

#include "Common/IRefCnt.h"
#include "ZERB/IdTypes.h"

namespace ZERB {

class ICore;
class IPacketExtractor;
class IPacketInserter;

// Counted. Implemented by generated skeletons over the skeleton base. Activation gives it an id and
// a counted reference to its core once; deactivation clears neither. Dispatcher threads call it
// from several threads at once, also for one connection, so it protects its own state.
class ISkeletonObject : public virtual Common::IRefCnt
{
public:
    // Removes the servant from its core's registry.
    virtual void deactivate() = 0;
    // Null before activation; not referenced.
    virtual ICore* getCore() const = 0;
    // 0 before activation.
    virtual LocalObjectId_t const& getLocalObjectId() const = 0;
    // The name the registry records and logs (the interface name without its "I"); static.
    virtual char const* getActivateLogName() const = 0;
    virtual void heartbeat() = 0;
    virtual bool refersToSameObject(ISkeletonObject const* other) const = 0;
    virtual bool hasValidObjectId() const = 0;
    // Runs a one-way method with the arguments that in holds.
    virtual void notifyPacket(MethodId_t const& method, IPacketExtractor& in) = 0;
    // Runs a two-way method and writes its results to out.
    virtual void invokePacket(MethodId_t const& method, IPacketExtractor& in, IPacketInserter& out) = 0;
    // Called by the object registry, under its lock, when the servant is registered; it must not
    // call back into the registry.
    virtual void setLocalObjectId(LocalObjectId_t const& id, ICore* core) = 0;
    // Throws for a name the interface does not have.
    virtual MethodId_t getMethodId(char const* name) const = 0;
    ~ISkeletonObject() override {}
};

} // namespace ZERB
