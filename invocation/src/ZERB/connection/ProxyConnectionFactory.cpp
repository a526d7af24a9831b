#include "ZERB/connection/ProxyConnectionFactory.h"

#include "ZERB/connection/BaseConnection.h"

namespace ZERB {

ProxyConnectionFactory::ProxyConnectionFactory(BaseConnection* connection) : m_connection(connection) {}

ProxyConnectionFactory::~ProxyConnectionFactory() = default;

Common::SmartPtr<BaseConnection> ProxyConnectionFactory::createConnection(net::IChannel*, bool, const char*,
                                                                          const char*)
{
    return m_connection;
}

} // namespace ZERB
