// The base of every remote interface, as packet inserters see it.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

// Counted; implemented by servants and by stubs.
class IObject : public virtual Common::IRefCnt
{
public:
    ~IObject() override {}
    // The id under which the servant is registered in its core, valid as long as the object;
    // 0 while it is not activated.
    virtual const int& getLocalObjectId() const = 0;
};

} // namespace ZERB
