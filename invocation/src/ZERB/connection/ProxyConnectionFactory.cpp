#include "ZERB/connection/ProxyConnectionFactory.h"

#include "Common/Logging.h"
#include "ZERB/connection/ForwardConnection.h"

#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ProxyConnectionFactory")

} // namespace

ProxyConnectionFactory::ProxyConnectionFactory(ForwardConnection* connection)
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
        // The relay first: the end of what was started reaches it as the end of its other side,
        // which would otherwise close the client's channel too.
        m_connection->endBeforeHandOver();
        if (m_started)
            m_started->endUndelivered(m_deadlinePassed && m_deadlinePassed());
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
    m_deadlinePassed = nullptr;
    // Its handshake has written its answer: the relay's bytes follow it.
    m_connection->handOver();
    return m_connection;
}

void ProxyConnectionFactory::endWhenUndelivered(ISessionStart* started, std::function<bool()> deadlinePassed)
{
    m_started = started;
    m_deadlinePassed = std::move(deadlinePassed);
}

} // namespace ZERB
