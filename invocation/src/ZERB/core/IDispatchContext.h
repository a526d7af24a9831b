// A connection's packet factory, as the dispatcher sees it.
#pragma once

#include "Common/IRefCnt.h"
#include "ZERB/IPacket.h"
#include "ZERB/IdTypes.h"
#include "ZERB/core/IInternalCompletionHandler.h"

namespace ZERB {

class IConnection;

// Counted; handed with every incoming packet of its connection to the dispatcher pool. Every
// operation may run on any thread.
class IDispatchContext : public virtual Common::IRefCnt
{
public:
    ~IDispatchContext() override {}
    // Removes the pending call with this id and returns its handler; null when the id is not
    // pending (never issued, already answered, timed out, or abandoned). An answer therefore
    // reaches its call at most once.
    virtual IInternalCompletionHandlerPtr retrieveCompletionHandler(CompletionHandlerId_t const& id) = 0;
    // A new packet to be sent that holds the result header for the id; the caller owns it, writes
    // the results after the header and hands it to enqueue.
    virtual PacketPtr createResponsePacket(CompletionHandlerId_t const& id) = 0;
    // Writes the error answer for the id and hands it to enqueue at once. REQUIRES: message not null.
    virtual void sendErrorPacket(CompletionHandlerId_t const& id, int code, wchar_t const* message) = 0;
    // Hands the packet to the connection, which owns it from then on, also when this throws.
    virtual void enqueue(PacketPtr packet) = 0;
    // The connection, not referenced; valid while the caller holds this context. Null when the
    // factory was made without one.
    virtual IConnection* getConnection() const = 0;
};

} // namespace ZERB
