// One dispatched packet with what serving or reading it needs.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/core/IDispatchContext.h"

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

    void setCore(ICore* core);
    // Takes the packet over; a packet held before is destroyed.
    void setPacketIn(PacketPtr packet);
    // Takes the packet over; a packet held before is destroyed (null drops a failed call's answer).
    void setPacketOut(PacketPtr packet);
    // Hands the answer out (to the connection); the context holds none afterwards.
    PacketPtr takePacketOut();
    void setDispatchContext(IDispatchContext* context);
    IDispatchContext* getDispatchContext() const;

private:
    Common::SmartPtr<ICore> m_core;
    Common::SmartPtr<IDispatchContext> m_dispatchContext;
    // Declared last, so that the answer and then the call go before the connection and the core.
    PacketPtr m_packetIn;
    PacketPtr m_packetOut;
};

} // namespace ZERB
