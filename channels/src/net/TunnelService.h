// The listening side of one tunnel: accepts channels and queues them for their far side.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelServer.h"
#include "net/ITunnelService.h"

#include <cstdint>
#include <string>

namespace net {

class TunnelCreatorThread;
class TunnelStore;

// Logs on "trellon.net.TunnelService". The service lock guards every field; it is taken before the
// store's lock and the connector's, and never held while the channel server is closed.
class TunnelService : public ITunnelService, public IChannelAcceptor
{
public:
    // remoteOptions may be null (kept as empty).
    TunnelService(TunnelCreatorThread* connector, TunnelStore* store, const char* remoteUri, const char* remoteOptions,
                  unsigned long bufferSize);
    ~TunnelService() override;

    // ITunnelService
    const char* getLocalURI() const override;
    void close() override;

    // IChannelAcceptor, on the reactor thread: the near end point of a new tunnel, registered with
    // the store and queued with the connector; null once the service is closed.
    IChannelHandler* accept(IChannel* channel) override;

    // Keeps the server and copies its local URI. Called once, before the service is registered.
    void setChannelServer(IChannelServer* server);

private:
    mutable Common::LockImpl m_lock;
    Common::SmartPtr<TunnelCreatorThread> m_connector GUARDED_BY(m_lock);
    Common::SmartPtr<TunnelStore> m_store GUARDED_BY(m_lock);
    const uint64_t m_bufferSize;
    const std::string m_remoteUri;
    const std::string m_remoteOptions;
    Common::SmartPtr<IChannelServer> m_server GUARDED_BY(m_lock);
    // Set by setChannelServer before the service is published, then only read, without the lock.
    std::string m_localURI;
};

} // namespace net
