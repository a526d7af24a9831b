// One dispatched packet with what serving or reading it needs.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IDispatchContext.h"
#include "ZERB/IRemoteInvocationContext.h"

namespace ZERB {

// Counted; made by the dispatcher for every incoming packet. It owns the incoming packet and, while
// a two-way call runs, the answer being written; both are destroyed with the context (the answer
// only when it was not handed to the connection). A result's context lives on in the completion
// handler of its call until the caller has read it. One thread at a time uses it.
class RemoteInvocationContext : public IRemoteInvocationContext
{
public:
    RemoteInvocationContext();
    ~RemoteInvocationContext() override;
    RemoteInvocationContext(const RemoteInvocationContext&) = delete;
    RemoteInvocationContext& operator=(const RemoteInvocationContext&) = delete;

    ICore* getCore() const override;
    IPacket* getPacketIn() const override;
    IPacket* getPacketOut() const override;
    IConnection* getConnection() const override;

    // Releases core and dispatch context and forgets both packets without destroying them.
    void reset();
    void setCore(ICore* core);
    // Takes the packet over.
    void setPacketIn(IPacket* packet);
    // Takes the packet over; null forgets the one held (for an answer handed to the connection).
    void setPacketOut(IPacket* packet);
    void setDispatchContext(IDispatchContext* context);
    IDispatchContext* getDispatchContext() const;

private:
    Common::SmartPtr<ICore> m_core;
    IPacket* m_packetIn;
    IPacket* m_packetOut;
    Common::SmartPtr<IDispatchContext> m_dispatchContext;
};

} // namespace ZERB
