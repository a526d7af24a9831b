// A one-way call on its way.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IRemoteRequest.h"

namespace ZERB {

class Connection;

// Count 0 after construction; used by the calling thread only.
class RemoteNotifyRequest : public IRemoteRequest
{
public:
    // Takes the packet over.
    RemoteNotifyRequest(PacketPtr packet, Connection* connection);
    ~RemoteNotifyRequest() override;

    IPacketInserter& getPacketInserter() override;
    // Hands the packet to the connection; never raises (failures are logged at WARN).
    void execute() override;

private:
    PacketPtr m_packet;
    // Counted here (the creating reference may go before execute).
    Common::SmartPtr<Connection> m_connection;
};

} // namespace ZERB
