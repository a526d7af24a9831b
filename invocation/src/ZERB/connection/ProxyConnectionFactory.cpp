#include "ZERB/connection/ProxyConnectionFactory.h"

#include "Common/Logging.h"
#include "ZERB/connection/BaseConnection.h"

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ProxyConnectionFactory")

} // namespace

ProxyConnectionFactory::ProxyConnectionFactory(BaseConnection* connection)
    : m_connection(connection), m_handedOut(false)
{
}

ProxyConnectionFactory::~ProxyConnectionFactory()
{
    if (m_handedOut)
        return;
    try
    {
        LOG4CXX_DEBUG(logger(),
                      "the session of " << m_connection->getRemoteURI() << " never reached its client; its relay ends");
        if (m_started)
            m_started->endUndelivered();
        m_connection->close(false);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "ending a session that never reached its client");
    }
}

Common::SmartPtr<BaseConnection> ProxyConnectionFactory::createConnection(net::IChannel*, bool, const char*,
                                                                          const char*)
{
    m_handedOut = true;
    m_started = nullptr;
    return m_connection;
}

void ProxyConnectionFactory::endWhenUndelivered(ISessionStart* started)
{
    m_started = started;
}

} // namespace ZERB
