// A listen service of a core: where peers connect to reach its servants.
#pragma once

#include "Common/IRefCnt.h"

#include <string>

namespace ZERB {

class ISkeletonObject;

// Counted. The core's store keeps every running service; the caller that started one holds its
// own reference. Every operation may run on any thread.
class IConnectionService : public virtual Common::IRefCnt
{
public:
    ~IConnectionService() override {}
    // The URI the service listens on, as its channel server reports it (with the port actually
    // bound); valid while the service lives.
    virtual const char* getLocalURI() const = 0;
    // Stops accepting and leaves the store; connections accepted before live on. A second call
    // does nothing.
    virtual void close() = 0;
    // The URI by which peers reach servant through this service: the local URI, "?" and the
    // servant's object id in decimal. Throws ZERB::InvalidUseException for a null servant.
    virtual std::string object2uri(ISkeletonObject* servant) = 0;
};

} // namespace ZERB
