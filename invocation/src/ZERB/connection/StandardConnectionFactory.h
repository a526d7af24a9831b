// Makes the packet connection for a channel whose handshake agreed on an encoding.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/connection/IConnectionFactory.h"

namespace ZERB {

class ConnectionStore;

// Looks the encoding up in the store, makes a ZERB::Connection and stores it. Null when the
// encoding is no longer registered (WARN), and for a connecting side whose peer the store is
// connected to already: two threads that raced to one uncached peer then share the connection
// stored first, and the surplus channel is closed. Reactor thread (see IConnectionFactory).
class StandardConnectionFactory final : public IConnectionFactory
{
public:
    // REQUIRES: store not null.
    explicit StandardConnectionFactory(ConnectionStore* store);
    ~StandardConnectionFactory() override;

    Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                                      const char* name) override;

private:
    const Common::SmartPtr<ConnectionStore> m_store;
};

} // namespace ZERB
