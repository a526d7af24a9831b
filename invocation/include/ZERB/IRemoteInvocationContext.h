// The call or result that the calling thread is working on.
#pragma once

#include "Common/IRefCnt.h"
#include "zerb_export.h"

namespace ZERB {

class ICore;
class IConnection;
class IPacket;

// Counted. Pointers it returns are borrowed and valid while the caller holds the context.
class IRemoteInvocationContext : public virtual Common::IRefCnt
{
public:
    virtual ICore* getCore() const = 0;
    // The incoming packet: the call being served, or the result being read.
    virtual IPacket* getPacketIn() const = 0;
    // The answer being written while a two-way call runs; null otherwise.
    virtual IPacket* getPacketOut() const = 0;
    // The connection the packet came from.
    virtual IConnection* getConnection() const = 0;
    ~IRemoteInvocationContext() override {}

    // The calling thread's context, not referenced: inside a servant's method the call's, inside
    // a completion handler's complete the result's; null anywhere else.
    static ZERB_EXPORT IRemoteInvocationContext* current();
};

} // namespace ZERB
