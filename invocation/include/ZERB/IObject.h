// The base of every remote interface.
#pragma once

#include "Common/IRefCnt.h"
#include "ZERB/IdTypes.h"

#include <string>

namespace ZERB {

// Counted; implemented by servants (generated skeletons) and by stubs alike. The slot order is
// that of every generated interface, whose own methods follow getVersion.
class IObject : public virtual Common::IRefCnt
{
public:
    ~IObject() override {}
    // A servant's own id in its core (0 while it is not activated); a stub's id of the remote
    // object in its peer. Valid as long as the object.
    virtual LocalObjectId_t const& getLocalObjectId() const = 0;
    // Remote method 0: proves that the object still answers.
    virtual void heartbeat() = 0;
    // A servant: other is this very object. A stub: other is a stub of the same interface whose
    // remote reference addresses the same id over the same connection.
    virtual bool refersToSameObject(IObject const* other) const = 0;
    // Remote method 1: the interface's version text, 40 lowercase hexadecimal digits.
    virtual std::wstring getVersion() = 0;
};

} // namespace ZERB
