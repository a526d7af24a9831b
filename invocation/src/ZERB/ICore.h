// The invocation core, as far as it exists: its configuration factory. The facade's operations
// come with the core itself.
#pragma once

#include "Common/IRefCnt.h"
#include "zerb_export.h"

namespace ZERB {

class IConfig;

// Counted. Packet protocols, packet factories and the object registry keep a counted reference to
// the core they serve; none of them calls an operation of it yet.
class ICore : public virtual Common::IRefCnt
{
public:
    ~ICore() override {}

    // A new configuration holding every default, count 0; never null. Each call makes a new,
    // independent object.
    static ZERB_EXPORT IConfig* standardConfig();
};

} // namespace ZERB
