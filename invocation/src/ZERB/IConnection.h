// An established packet connection, as the packet encodings see it.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

// Counted. Packets and packet receivers keep a counted reference to the connection they were made
// for and call none of its operations; the connection layer gives it its operations.
class IConnection : public virtual Common::IRefCnt
{
public:
    ~IConnection() override {}
};

} // namespace ZERB
