// The invocation core, as the packet encodings see it.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

// Counted. A packet protocol keeps a counted reference to the core it was created for and hands
// the pointer to every packet and receiver it makes; the encodings call none of its operations.
class ICore : public virtual Common::IRefCnt
{
public:
    ~ICore() override {}
};

} // namespace ZERB
