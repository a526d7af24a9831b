#include "ZERB/connection/StandardConnectionFactory.h"

#include "Common/Logging.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionStore.h"
#include "net/IChannel.h"

#include <string>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionStore")

StandardConnectionFactory::StandardConnectionFactory(ConnectionStore* store) : m_store(store) {}

StandardConnectionFactory::~StandardConnectionFactory() = default;

Common::SmartPtr<BaseConnection> StandardConnectionFactory::createConnection(net::IChannel* channel, bool passive,
                                                                             const char* encoding, const char* name)
{
    const Common::SmartPtr<IPacketProtocol> protocol = m_store->getPacketProtocol(encoding);
    if (!protocol)
    {
        LOG4CXX_WARN(logger(), "packetProtocol '" << (encoding ? encoding : "") << "' is no longer available\n");
        return nullptr;
    }
    const std::string key = std::string(channel->getRemoteURI()) + (name ? name : "");
    if (!passive && m_store->hasConnection(key))
    {
        // Another thread reached the same peer first; obtainConnection finds its connection.
        LOG4CXX_INFO(logger(), "connection to '" << key << "' exists already; closing the surplus channel");
        channel->close();
        return nullptr;
    }
    const Common::SmartPtr<Connection> connection(new Connection(m_store->getCore(), m_store.get(), passive, channel,
                                                                 protocol.get(), m_store->getPacketDispatcher(), name));
    try
    {
        m_store->storeConnection(connection.get(), passive);
    }
    catch (...)
    {
        // Refused (a duplicate of this core's connection, or the store is shutting down): whatever is
        // stored stays, and this one leaves without removing it.
        connection->close(false);
        throw;
    }
    return connection;
}

} // namespace ZERB
