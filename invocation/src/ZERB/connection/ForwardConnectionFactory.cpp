#include "ZERB/connection/ForwardConnectionFactory.h"

#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/ForwardConnection.h"
#include "net/IChannel.h"

namespace ZERB {

ForwardConnectionFactory::ForwardConnectionFactory(ConnectionStore* store, net::IChannel* clientChannel)
    : m_store(store), m_clientChannel(clientChannel)
{
}

ForwardConnectionFactory::~ForwardConnectionFactory() = default;

Common::SmartPtr<BaseConnection> ForwardConnectionFactory::createConnection(net::IChannel* channel, bool, const char*,
                                                                            const char* name)
{
    const Common::SmartPtr<ForwardConnection> master(new ForwardConnection(m_store.get(), m_clientChannel.get(),
                                                                           channel, name, m_store->getConfig(),
                                                                           m_store->reactorOf(m_clientChannel)));
    // The client's channel was accepted by a listen service.
    m_store->storeConnection(master.get(), true);
    m_master = master;
    // The target's handshake has sent its last byte (its request), so its channel is the slave's
    // now; the client's waits for its own answer (ProxyConnectionFactory).
    const Common::SmartPtr<ForwardConnection> slave = master->getPeer();
    slave->handOver();
    return slave;
}

Common::SmartPtr<ForwardConnection> ForwardConnectionFactory::getMaster() const
{
    return m_master;
}

} // namespace ZERB
