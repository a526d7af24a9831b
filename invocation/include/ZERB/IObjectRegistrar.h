// Publishing local objects under names, so that peers can find them.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IObject;

// Counted; the core's local object store implements it. Any thread. Names are case-sensitive and
// converted with the process locale. A null or unconvertible name raises InvalidUseException and
// changes nothing.
class IObjectRegistrar : public virtual Common::IRefCnt
{
public:
    // The object published under name, borrowed (valid while the name stays published and the
    // caller does not race a withdrawal); null when there is none.
    virtual IObject* lookupObject(char const* name) = 0;
    // Publishes object under name (the table takes a reference); the last registration of a name
    // wins; a null object is ignored.
    virtual void registerObject(char const* name, IObject* object) = 0;
    // Withdraws name; an absent name is ignored.
    virtual void unregisterObject(char const* name) = 0;
    ~IObjectRegistrar() override {}
};

} // namespace ZERB
