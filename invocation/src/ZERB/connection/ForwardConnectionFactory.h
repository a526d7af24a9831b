// Makes a forwarding relay between a client's channel and the channel negotiated on its behalf.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/connection/IConnectionFactory.h"

namespace net {
class IChannel;
}

namespace ZERB {

class ConnectionStore;
class ForwardConnection;

// Used by the connection store when it connects to a target for a client (server-side forwarding).
// createConnection pairs the client's channel (the master, which is stored) with the target's
// channel, and returns the slave for the target's channel. Reactor thread; getMaster on the thread
// that waited for the handshake, after it woke.
class ForwardConnectionFactory final : public IConnectionFactory
{
public:
    // REQUIRES: store and clientChannel not null; both are held.
    ForwardConnectionFactory(ConnectionStore* store, net::IChannel* clientChannel);
    ~ForwardConnectionFactory() override;

    Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                                      const char* name) override;
    // The client's side of the pair; null until createConnection has made it.
    Common::SmartPtr<ForwardConnection> getMaster() const;

private:
    const Common::SmartPtr<ConnectionStore> m_store;
    const Common::SmartPtr<net::IChannel> m_clientChannel;
    Common::SmartPtr<ForwardConnection> m_master;
};

} // namespace ZERB
