// The tunnel store: registries of running services and tunnel end points, and their life cycle.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannelFactory.h"
#include "net/IReactor.h"
#include "net/ITunnelStore.h"

#include <cstdint>
#include <map>
#include <string>

namespace net {

class TunnelCreatorThread;
class TunnelEndPoint;
class TunnelService;

// Logs on "trellon.net.TunnelStore". The store lock guards the two registries and the connector
// reference; it is never held while a service, an end point or the connector is closed or stopped
// (each takes its own lock, then the store's). The condition is signalled after every removal.
class TunnelStore : public ITunnelStore
{
public:
    // REQUIRES: reactor and factory not null, bufferSize in 1..2147483647 (createInstance checks).
    // ownsReactor: the store made the reactor and runs it (see ITunnelStore::createInstance).
    TunnelStore(IReactor* reactor, bool ownsReactor, IChannelFactory* factory, unsigned long bufferSize);
    ~TunnelStore() override;

    // ITunnelStore
    Common::SmartPtr<ITunnelService> startTunnel(const char* localUri, const char* localOptions, const char* remoteUri,
                                                 const char* remoteOptions) override;
    void stopTunnels() override;
    void shutdown() override;

    // Registries, keyed by the end point's description and the service's local URI. A taken key
    // throws net::InternalException "uri '<key>' already exists in map"; removing an absent key is
    // logged only. Any thread, without the store lock.
    void storeTunnel(TunnelEndPoint* endPoint);
    void removeTunnel(TunnelEndPoint* endPoint);
    void storeTunnelService(TunnelService* service);
    void removeTunnelService(TunnelService* service);

    // The connector, made and started first when there is none.
    Common::SmartPtr<TunnelCreatorThread> getTunnelCreatorThread();
    // Closes every registered end point and returns once none is registered.
    void closeTunnels();
    // Connector thread: opens the far channel for nearEnd and joins the two. Throws what opening or
    // registering throws; the far channel is closed again then, the near end point left alone.
    void connectEndpoints(TunnelEndPoint* nearEnd, const char* remoteUri, const char* remoteOptions);

    // The reactor of every channel and server of the store; fixed for the store's life.
    IReactor* getReactor() const;

private:
    const Common::SmartPtr<IReactor> m_reactor;
    const bool m_ownsReactor;
    const uint64_t m_bufferSize;
    const Common::SmartPtr<IChannelFactory> m_factory;
    Common::LockImpl m_lock;
    Common::ConditionVariable m_condition;
    Common::SmartPtr<TunnelCreatorThread> m_connector GUARDED_BY(m_lock);
    std::map<std::string, Common::SmartPtr<TunnelEndPoint>> m_tunnels GUARDED_BY(m_lock);
    std::map<std::string, Common::SmartPtr<TunnelService>> m_services GUARDED_BY(m_lock);
    // While a reactor of the store's own runs, the store keeps itself alive: releasing it would
    // release that reactor under its running thread. shutdown stops the reactor and lets go.
    Common::SmartPtr<TunnelStore> m_keepAliveWhileReactorRuns;
};

} // namespace net
