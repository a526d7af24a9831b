/*
 * Keeps the registries through which a tunnel's parts are found and ended, and fixes the order in
 * which they start and stop. startTunnel brings up the store's own reactor if it has one, then the
 * connector, then a listening server with its service; connectEndpoints later adds the far side on
 * the connector thread. Shutdown goes through services, connector, end points and reactor in that
 * order. The stop methods copy references under the store lock, close them without it, and wait
 * until the objects' own removal calls have emptied the map.
 */
#include "net/TunnelStore.h"

#include "Common/Logging.h"
#include "net/IChannel.h"
#include "net/IChannelServer.h"
#include "net/InternalException.h"
#include "net/Redaction.h"
#include "net/TunnelCreatorThread.h"
#include "net/TunnelEndPoint.h"
#include "net/TunnelService.h"
#include "net/URI.h"

#include <log4cxx/logger.h>

#include <utility>
#include <vector>

namespace net {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.net.TunnelStore")

std::string shownURI(const char* uri)
{
    // Null needs a text of its own because startTunnel logs its arguments before it rejects null
    // ones.
    return uri ? maskUriSecrets(uri) : "<null>";
}

std::string shownOptions(const char* options)
{
    return options ? maskOptionSecrets(options) : "<null>";
}

} // namespace

TunnelStore::TunnelStore(IReactor* reactor, bool ownsReactor, IChannelFactory* factory, unsigned long bufferSize)
    : m_reactor(reactor), m_ownsReactor(ownsReactor), m_bufferSize(bufferSize), m_factory(factory), m_condition(&m_lock)
{
}

TunnelStore::~TunnelStore() = default;

IReactor* TunnelStore::getReactor() const
{
    return m_reactor.get();
}

Common::SmartPtr<ITunnelService> TunnelStore::startTunnel(const char* localUri, const char* localOptions,
                                                          const char* remoteUri, const char* remoteOptions)
{
    LOG4CXX_INFO(logger(), "startTunnel('" << shownURI(localUri) << "', '" << shownOptions(localOptions) << "', '"
                                           << shownURI(remoteUri) << "', '" << shownOptions(remoteOptions) << "')");
    // The options may be null, but TunnelService builds a std::string straight from the remote
    // URI, which a null pointer does not allow.
    if (!localUri || !remoteUri)
        throw InternalException("startTunnel: a local and a remote URI are required", true);
    // Only checks the texts: nothing is created for a tunnel whose URIs do not parse.
    URI::FromString(localUri);
    URI::FromString(remoteUri);

    if (m_ownsReactor)
    {
        Common::AutoLock guard(m_lock);
        // The self reference doubles as the mark that the reactor runs. It is set after
        // startProcessing returns, so a start that throws leaves it null and the next startTunnel
        // tries again; the lock keeps two callers from both starting it.
        if (!m_keepAliveWhileReactorRuns)
        {
            m_reactor->startProcessing();
            m_keepAliveWhileReactorRuns = this;
        }
    }

    const Common::SmartPtr<TunnelCreatorThread> connector = getTunnelCreatorThread();
    const Common::SmartPtr<TunnelService> service(
        new TunnelService(connector, this, remoteUri, remoteOptions, static_cast<unsigned long>(m_bufferSize)));
    const Common::SmartPtr<IChannelServer> server(
        m_factory->startChannelServer(m_reactor, localUri, service.get(), localOptions));
    // This gives the service its local URI, which is empty until now and is the key that
    // storeTunnelService reads on the next step.
    service->setChannelServer(server);
    try
    {
        storeTunnelService(service);
    }
    catch (...)
    {
        // Without a registry entry stopTunnels could never find this server, so it must stop
        // listening here. Closing the service instead would look up its URI and remove the other
        // service that already holds that key.
        server->close();
        throw;
    }
    return Common::SmartPtr<ITunnelService>(service);
}

void TunnelStore::stopTunnels()
{
    LOG4CXX_INFO(logger(), "stopTunnels()");
    // The services go first: once none accepts, no request can reach a connector that stops.
    std::vector<Common::SmartPtr<TunnelService>> services;
    {
        // Only the references are copied under the lock. TunnelService::close takes the service
        // lock and then the store lock, so calling it from inside this block would reverse that
        // order.
        Common::AutoLock guard(m_lock);
        for (const auto& entry : m_services)
            services.push_back(entry.second);
    }
    for (const Common::SmartPtr<TunnelService>& service : services)
        service->close();
    Common::SmartPtr<TunnelCreatorThread> connector;
    {
        Common::AutoLock guard(m_lock);
        // Removed tunnels signal the same condition, so a wake-up does not prove that the services
        // are gone and the map is checked again.
        while (!m_services.empty())
            m_condition.Wait();
        // Taking the reference out lets only one of several callers stop the connector, since a
        // second stopProcessing would throw. A later startTunnel finds none and makes a new one.
        connector = std::exchange(m_connector, nullptr);
    }
    // Without the store lock: the connector thread may need it to finish the request in hand.
    if (connector)
        connector->stopProcessing();
}

void TunnelStore::shutdown()
{
    LOG4CXX_INFO(logger(), "shutdown()");
    // Stopping first means that no new tunnel appears while the remaining ones are closed.
    stopTunnels();
    closeTunnels();
    if (!m_ownsReactor)
        return;
    Common::SmartPtr<TunnelStore> self;
    {
        Common::AutoLock guard(m_lock);
        // Of several shutdown calls only the one that takes the reference stops the reactor. The
        // reference is null when no tunnel was ever started.
        self = std::exchange(m_keepAliveWhileReactorRuns, nullptr);
    }
    if (self)
        m_reactor->stopProcessing();
    // self may hold the last reference: nothing of this object is used after this point.
}

void TunnelStore::closeTunnels()
{
    LOG4CXX_TRACE(logger(), "closeTunnels()");
    std::vector<Common::SmartPtr<TunnelEndPoint>> tunnels;
    {
        Common::AutoLock guard(m_lock);
        for (const auto& entry : m_tunnels)
            tunnels.push_back(entry.second);
    }
    LOG4CXX_TRACE(logger(), "shutting down " << tunnels.size() << " Tunnels");
    // The copies keep each end point alive while close makes it remove itself from the map, and no
    // iterator into that map is in use meanwhile.
    for (const Common::SmartPtr<TunnelEndPoint>& tunnel : tunnels)
        tunnel->close();
    Common::AutoLock guard(m_lock);
    while (!m_tunnels.empty())
        m_condition.Wait();
}

Common::SmartPtr<TunnelCreatorThread> TunnelStore::getTunnelCreatorThread()
{
    LOG4CXX_TRACE(logger(), "getTunnelCreatorThread()");
    Common::AutoLock guard(m_lock);
    if (!m_connector)
    {
        const Common::SmartPtr<TunnelCreatorThread> connector(new TunnelCreatorThread);
        // Stored only once it runs: if the start throws, m_connector stays null and the next call
        // begins afresh.
        connector->startProcessing(this);
        m_connector = connector;
    }
    return m_connector;
}

void TunnelStore::connectEndpoints(TunnelEndPoint* nearEnd, const char* remoteUri, const char* remoteOptions)
{
    const URI remote = URI::FromString(remoteUri);
    LOG4CXX_DEBUG(logger(), "initiating connection to '" << remote.ToMaskedString() << "' on behalf of '"
                                                         << nearEnd->ToString() << "'");
    // Both sides must use one lock, so the far end point takes the near one's instead of making
    // its own.
    const Common::SmartPtr<TunnelEndPoint> farEnd(
        new TunnelEndPoint(nearEnd->getSmartLock(), this, static_cast<unsigned long>(m_bufferSize)));
    const Common::SmartPtr<IChannel> channel(m_factory->openChannel(m_reactor, remoteUri, farEnd.get(), remoteOptions));
    // Must come before enterStore, which uses the description built here as the key. The channel
    // may already have reported its end to farEnd, its handler since openChannel; setChannel then
    // keeps the texts but not the channel.
    farEnd->setChannel(channel);
    try
    {
        farEnd->enterStore();
    }
    catch (...)
    {
        // The far end point never got into the registry, so this close removes no entry.
        farEnd->close();
        throw;
    }
    // Also settles a side that ended while the far channel was being opened.
    farEnd->setPeer(nearEnd);
}

void TunnelStore::storeTunnel(TunnelEndPoint* endPoint)
{
    // A channel with local URI L and remote URI R gives the key "{TunnelEndPoint, L <-> R}".
    const std::string key = endPoint->ToString();
    LOG4CXX_TRACE(logger(), "storeTunnel('" << key << "')");
    Common::AutoLock guard(m_lock);
    if (m_tunnels.count(key) != 0)
    {
        const std::string message = "uri '" + key + "' already exists in map";
        throw InternalException(message.c_str(), true);
    }
    m_tunnels[key] = endPoint;
}

void TunnelStore::removeTunnel(TunnelEndPoint* endPoint)
{
    const std::string key = endPoint->ToString();
    LOG4CXX_TRACE(logger(), "removeTunnel('" << key << "')");
    Common::SmartPtr<TunnelEndPoint> removed; // released after the lock
    Common::AutoLock guard(m_lock);
    // The look-up goes by text, not by pointer: whichever end point sits under the key is removed.
    // Callers must therefore have registered this one successfully, which TunnelEndPoint tracks in
    // m_registered.
    const auto entry = m_tunnels.find(key);
    if (entry == m_tunnels.end())
    {
        LOG4CXX_WARN(logger(), "Tunnel with desc '" << key << "' not found in map)");
    }
    else
    {
        removed = entry->second;
        m_tunnels.erase(entry);
    }
    // More than one thread may wait here (closing tunnels, stopping services): wake them all.
    m_condition.Broadcast();
}

void TunnelStore::storeTunnelService(TunnelService* service)
{
    const std::string key = service->getLocalURI();
    LOG4CXX_TRACE(logger(), "storeTunnelService('" << key << "')");
    Common::AutoLock guard(m_lock);
    if (m_services.count(key) != 0)
    {
        const std::string message = "uri '" + key + "' already exists in map";
        throw InternalException(message.c_str(), true);
    }
    m_services[key] = service;
}

void TunnelStore::removeTunnelService(TunnelService* service)
{
    const std::string key = service->getLocalURI();
    LOG4CXX_TRACE(logger(), "removeTunnelService('" << key << "')");
    // Declared before the guard and so destroyed after it: if this is the last reference, the
    // service's destructor runs without the store lock.
    Common::SmartPtr<TunnelService> removed;
    Common::AutoLock guard(m_lock);
    const auto entry = m_services.find(key);
    if (entry == m_services.end())
    {
        LOG4CXX_ERROR(logger(), "TunnelService with uri '" << key << "' not found in map)");
    }
    else
    {
        removed = entry->second;
        m_services.erase(entry);
    }
    m_condition.Broadcast();
}

} // namespace net
