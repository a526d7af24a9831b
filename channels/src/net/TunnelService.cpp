#include "net/TunnelService.h"

#include "Common/Logging.h"
#include "net/IChannel.h"
#include "net/TunnelCreatorThread.h"
#include "net/TunnelEndPoint.h"
#include "net/TunnelStore.h"

#include <log4cxx/logger.h>

#include <utility>

namespace net {

COMMON_DEFINE_LOGGER(logger, "trellon.net.TunnelService")

TunnelService::TunnelService(TunnelCreatorThread* connector, TunnelStore* store, const char* remoteUri,
                             const char* remoteOptions, unsigned long bufferSize)
    : m_connector(connector),
      m_store(store),
      m_bufferSize(bufferSize),
      m_remoteUri(remoteUri),
      m_remoteOptions(remoteOptions ? remoteOptions : "")
{
}

TunnelService::~TunnelService() = default;

const char* TunnelService::getLocalURI() const
{
    LOG4CXX_TRACE(logger(), "getLocalURI()");
    return m_localURI.c_str();
}

void TunnelService::setChannelServer(IChannelServer* server)
{
    Common::AutoLock guard(m_lock);
    m_server = server;
    m_localURI = server->getLocalURI();
}

void TunnelService::close()
{
    LOG4CXX_TRACE(logger(), "close()");
    Common::SmartPtr<TunnelCreatorThread> connector;
    Common::SmartPtr<TunnelStore> store;
    Common::SmartPtr<IChannelServer> server;
    {
        Common::AutoLock guard(m_lock);
        if (m_store)
            m_store->removeTunnelService(this);
        connector = std::exchange(m_connector, nullptr);
        store = std::exchange(m_store, nullptr);
        server = std::exchange(m_server, nullptr);
    }
    // Outside the service lock: closing waits for the reactor thread, which may be in accept.
    if (server)
        server->close();
}

IChannelHandler* TunnelService::accept(IChannel* channel)
{
    LOG4CXX_TRACE(logger(), "accept('" << channel->getRemoteURI() << "')");
    Common::AutoLock guard(m_lock);
    // Closed: no store and no connector. (The server is attached only after it has started, and a
    // channel accepted before that still belongs to a running service.)
    if (!m_store || !m_connector)
    {
        LOG4CXX_WARN(logger(), "Tunnel service in deinitialized state, returning 0");
        return nullptr;
    }
    const Common::SmartPtr<TunnelEndPoint::SmartLock> tunnelLock(new TunnelEndPoint::SmartLock);
    const Common::SmartPtr<TunnelEndPoint> nearEnd(
        new TunnelEndPoint(tunnelLock, m_store, channel, static_cast<unsigned long>(m_bufferSize)));
    nearEnd->enterStore();
    // The channel holds its handler from now on: once queued, the near end point may be closed and
    // released by the connector before the transport has taken the returned pointer.
    channel->setChannelHandler(nearEnd);
    m_connector->submit(nearEnd, m_remoteUri.c_str(), m_remoteOptions.c_str());
    return nearEnd.get();
}

} // namespace net
