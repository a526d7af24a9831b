// Hands out a connection that was made beforehand.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/connection/IConnectionFactory.h"

namespace ZERB {

// createConnection returns the held connection whatever its arguments: one side of a forwarding
// relay made before the handshake that installs it has answered. Any thread.
class ProxyConnectionFactory final : public IConnectionFactory
{
public:
    explicit ProxyConnectionFactory(BaseConnection* connection);
    ~ProxyConnectionFactory() override;

    Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                                      const char* name) override;

private:
    const Common::SmartPtr<BaseConnection> m_connection;
};

} // namespace ZERB
