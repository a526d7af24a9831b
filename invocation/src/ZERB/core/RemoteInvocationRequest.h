// A two-way call on its way.
#pragma once

#include "Common/SmartPtr.h"
#include "Encoding/ICallerBytesLoan.h"
#include "ZERB/IPacket.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/IdTypes.h"

namespace ZERB {

class Connection;
class ICompletionHandler;
class PacketFactory;
class RemoteInvocationCompletionHandler;

// Count 0 after construction; used by the calling thread only. The caller waits in execute, so the
// packet may send large sequences from the caller's vectors (ICallerBytesBorrower); the loan ends
// when execute returns or throws, and at the latest when the request goes.
class RemoteInvocationRequest : public IRemoteRequest
{
public:
    // Takes the packet over; handler is borrowed and must outlive execute. id is the call's id in
    // factory, under which completion is pending.
    RemoteInvocationRequest(PacketPtr packet, ICompletionHandler* handler, Connection* connection, int timeoutMs,
                            RemoteInvocationCompletionHandler* completion, PacketFactory* factory,
                            CompletionHandlerId_t id);
    ~RemoteInvocationRequest() override;

    IPacketInserter& getPacketInserter() override;
    // Hands the packet to the connection, then waits for the outcome and reports it to the handler.
    // A second call throws InvalidUseException.
    void execute() override;

private:
    PacketPtr m_packet;
    Common::SmartPtr<ICallerBytesLoan> m_loan; // null when the packet copies everything
    ICompletionHandler* m_handler;
    Common::SmartPtr<Connection> m_connection;
    const int m_timeoutMs;
    Common::SmartPtr<RemoteInvocationCompletionHandler> m_completion;
    Common::SmartPtr<PacketFactory> m_factory;
    const CompletionHandlerId_t m_id;
};

} // namespace ZERB
