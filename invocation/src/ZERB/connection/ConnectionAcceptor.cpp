/*
 * Serves the accepting side of a connection store: it starts and stops listening servers, gives
 * them one shared handshake thread, turns requested resources into connection factories through
 * the resolver, and opens the onward connection when a client is handed to another program. A
 * listen service is built in a fixed order: handshake thread, service, channel server, then the
 * map entry that shutdown walks. One lock guards the thread, the map and the reference to the
 * store that is held along with the thread. The resolving methods take no lock here and collect
 * their outcome in a ResolveResultImpl.
 */
#include "ZERB/connection/ConnectionAcceptor.h"

#include "Common/Logging.h"
#include "Common/Time.h"
#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/ActiveConnectionHandshake.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/ForwardConnection.h"
#include "ZERB/connection/ForwardConnectionFactory.h"
#include "ZERB/connection/HandOffGiveUp.h"
#include "ZERB/connection/ProxyConnectionFactory.h"
#include "ZERB/connection/ResolveResultImpl.h"
#include "net/IChannel.h"
#include "net/IChannelFactory.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/Redaction.h"
#include "net/URI.h"

namespace ZERB {

namespace {

// The store's logger: the accepting side's lines have always been the store's, and log
// configurations name it.
COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionStore")

// How long stopListenServices waits before it looks for services stored after its copy.
const int64_t servicesRecheckMicroseconds = 200 * 1000;

} // namespace

// m_removed is bound to m_lock, so waiting on it releases the same lock that guards m_services.
ConnectionAcceptor::ConnectionAcceptor(ConnectionStore& store, ICore* core, IConfig* config,
                                       IResourceResolver* resolver)
    : m_store(store), m_core(core), m_config(config), m_resolver(resolver), m_removed(&m_lock)
{
}

ConnectionAcceptor::~ConnectionAcceptor() = default;

// Follows redirects from target to target until one accepts. Each round opens a new channel with
// its own handshake; factory is written only on acceptance, and every other end is an exception.
// handOff may be null, which means nobody can give the attempt up.
std::string ConnectionAcceptor::createRedirectConnection(net::IChannel* clientChannel,
                                                         const std::vector<std::string>& encodings, const char* uriText,
                                                         const char* channelOptions,
                                                         Common::SmartPtr<ProxyConnectionFactory>& factory,
                                                         HandOffGiveUp* handOff)
{
    if (!clientChannel)
        throw InvalidUseException(
            "ConnectionStore::createRedirectConnection: argument 'clientChannel' should not be null", true);
    if (!uriText)
        throw InvalidUseException("ConnectionStore::createRedirectConnection: argument 'uri' should not be null", true);
    LOG4CXX_TRACE(logger(), "createRedirectConnection('" << net::maskUriSecrets(uriText) << "', '"
                                                         << net::maskOptionSecrets(channelOptions) << "')");
    net::URI uri = net::URI::FromString(uriText);
    // The limit counts targets tried, the first included. Were it 3, the original URI and two
    // redirects would be tried; a third redirect answer still ends in the exception below the
    // loop.
    for (int tries = 0; tries < ConnectionStore::maxRedirects; ++tries)
    {
        // The program's connection shares its client's reactor: one thread carries the session's
        // bytes both ways, and the relay's two channels are never written from two loops.
        ConnectionStore::Attempt attempt(m_store, clientChannel);
        const Common::SmartPtr<ActiveConnectionHandshake> handshake(new ActiveConnectionHandshake(m_config.get()));
        // The path travels in the handshake as the resource, while the channel is opened on scheme
        // and authority alone.
        const std::string resource = uri.getPath();
        const Common::SmartPtr<net::IChannel> channel =
            attempt.open(uri, uri.getScheme() + "://" + uri.getAuthority(), handshake.get(), channelOptions);
        const Common::SmartPtr<ForwardConnectionFactory> forward(new ForwardConnectionFactory(&m_store, clientChannel));
        ResourceResult result;
        {
            // Scoped to the negotiation: the watch has ended before the result is judged, and the
            // handshake it refers to outlives it.
            const HandOffGiveUp::Watch watch(handOff, handshake.get());
            result = handshake->negotiateConnection(channel.get(), forward.get(), resource.c_str(), encodings, 0);
        }
        if (result.code == ResourceResult::Accepted)
        {
            // The negotiation leaves its connection in the forward factory, so an acceptance
            // without one is an internal error and not the peer's refusal.
            const Common::SmartPtr<ForwardConnection> master = forward->getMaster();
            if (!master)
                throw InternalException("unexpected null connection retrieved", true);
            factory = new ProxyConnectionFactory(master.get());
            return result.text;
        }
        // No answer but an acceptance keeps its channel; it is closed before the next target is
        // opened or the failure is thrown.
        ConnectionStore::closeQuietly(channel.get());
        // Given up for a client that has gone: the program is not to blame, nor is anyone else.
        const bool givenUp = handOff && handOff->givenUp();
        // A redirect received after giving up also ends here, otherwise another target would be
        // opened for a client that has gone.
        if (result.code != ResourceResult::Redirect || givenUp)
            ConnectionStore::throwFailure(result, uri, !givenUp, givenUp);
        uri = ConnectionStore::redirectTarget(uri, result.text);
    }
    LOG4CXX_WARN(logger(), "createRedirectConnection: maximum number of redirections exceeded");
    throw InternalException("maximum number of redirections exceeded", true);
}

// The resolver fills the result during onResolve, and it is read as soon as that call returns.
// factory, task and notes are overwritten whatever the outcome, so the returned code has to be
// looked at before they are used.
ResourceResult ConnectionAcceptor::resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                                            const std::vector<std::string>& encodings,
                                                            Common::SmartPtr<IConnectionFactory>& factory,
                                                            Common::SmartPtr<IResolveTask>& task, std::string& notes,
                                                            Common::IRefCnt* progress)
{
    LOG4CXX_TRACE(logger(), "resolveConnectionFactory");
    const Common::SmartPtr<ResolveResultImpl> result(
        new ResolveResultImpl(&m_store, ResolveResultImpl::Role::Resolution));
    // Must be in place before onResolve, which receives this result. resolveAtOnce hands such an
    // object out, and this call takes one in.
    result->keepProgress(progress);
    m_resolver->onResolve(m_core.get(), channel, resource, encodings, result.get());
    factory = result->getFactory();
    task = result->getTask();
    notes = result->getNotes();
    return result->getResult();
}

// Tries to answer without making a connection or a task. The caller may read answer only when
// Decided comes back: an accept, for instance, is copied into answer and then reported as
// NotAtOnce, with notes left untouched.
IResourceResolver::AtOnce ConnectionAcceptor::resolveAtOnce(net::IChannel* channel, const char* resource,
                                                            const std::vector<std::string>& encodings,
                                                            ResourceResult& answer, std::string& notes,
                                                            Common::SmartPtr<Common::IRefCnt>& progress)
{
    const Common::SmartPtr<ResolveResultImpl> result(
        new ResolveResultImpl(&m_store, ResolveResultImpl::Role::Resolution));
    const IResourceResolver::AtOnce done =
        m_resolver->resolveAtOnce(m_core.get(), channel, resource, encodings, result.get());
    // Taken before the outcome is tested, so that the caller also gets it with NotAtOnce and can
    // pass it on to the full resolution.
    progress = result->progress();
    if (done == IResourceResolver::AtOnce::NotAtOnce)
        return done;
    if (done == IResourceResolver::AtOnce::Decided)
    {
        answer = result->getResult();
        // Only what needs nothing made for it is answered here: an accept or a task goes the whole
        // way.
        if (answer.code == ResourceResult::Accepted || answer.code == ResourceResult::Spawned ||
            answer.code == ResourceResult::Deferred)
            return IResourceResolver::AtOnce::NotAtOnce;
    }
    notes = result->getNotes();
    return done;
}

// Both callbacks are moved into the result and live as long as it does, so whatever they capture
// by reference must outlive it.
Common::SmartPtr<ResolveResultImpl> ConnectionAcceptor::createTaskResult(std::function<bool()> clientHasGone,
                                                                         std::function<bool()> deadlineHasPassed)
{
    LOG4CXX_TRACE(logger(), "createTaskResult");
    return new ResolveResultImpl(&m_store, ResolveResultImpl::Role::Task, std::move(clientHasGone),
                                 std::move(deadlineHasPassed));
}

// Joins two channels through one forwarding pair: the requesting side gets the master, the
// providing side its peer. The pair is given the requesting channel's reactor, and the master is
// stored before either factory exists.
void ConnectionAcceptor::resolveForwardingConnectionFactory(net::IChannel* requestingChannel, const char* resource,
                                                            net::IChannel* providingChannel,
                                                            Common::SmartPtr<IConnectionFactory>& requestingFactory,
                                                            Common::SmartPtr<IConnectionFactory>& providingFactory)
{
    LOG4CXX_TRACE(logger(), "resolveForwardingConnectionFactory");
    const Common::SmartPtr<ForwardConnection> master(new ForwardConnection(
        &m_store, requestingChannel, providingChannel, resource, m_config.get(), m_store.reactorOf(requestingChannel)));
    m_store.storeConnection(master.get(), true);
    requestingFactory = new ProxyConnectionFactory(master.get());
    providingFactory = new ProxyConnectionFactory(master->getPeer().get());
}

// Creates the thread on first use while holding m_lock, so concurrent callers share one. After
// stopListenServices has cleared it, a later call makes a new one unless the store refuses.
Common::SmartPtr<ConnectionHandshakeThread> ConnectionAcceptor::getConnectionHandshakeThread()
{
    Common::AutoLock guard(m_lock);
    if (!m_handshakeThread)
    {
        m_store.refuseWhenClosing("starting the handshake thread");
        const Common::SmartPtr<ConnectionHandshakeThread> thread(new ConnectionHandshakeThread(
            this, m_config->getConnectTimeout(), static_cast<std::size_t>(m_config->getResolveTasksPerAddress()), 0,
            static_cast<std::size_t>(m_config->getResolveTasksInProgress()), m_config->getClientIPv6PrefixLength()));
        // Started before it is published: if starting throws, m_handshakeThread stays null and the
        // next call tries again.
        thread->startProcessing();
        m_handshakeThread = thread;
        // The store owns this acceptor, so this reference closes a cycle. Only stopListenServices
        // breaks it; without that call the store would never be destroyed.
        m_storeWhileListening = &m_store;
    }
    return m_handshakeThread;
}

Common::SmartPtr<ConnectionService> ConnectionAcceptor::startListenService(const char* uri, const char* channelOptions)
{
    if (!uri)
        throw InvalidUseException("ConnectionStore::startListenService: argument 'uri' should not be null", true);
    LOG4CXX_TRACE(logger(), "startListenService('" << net::maskUriSecrets(uri) << "', '"
                                                   << net::maskOptionSecrets(channelOptions) << "')");
    const Common::SmartPtr<net::IReactor> reactor = m_store.acceptingReactor();
    const Common::SmartPtr<net::IChannelFactory> factory = m_store.getChannelFactory();
    const Common::SmartPtr<ConnectionHandshakeThread> thread = getConnectionHandshakeThread();
    const Common::SmartPtr<ConnectionService> service(
        new ConnectionService(this, thread.get(), m_config->getClientIPv6PrefixLength()));
    // Clients can reach the service from here on, which is why the handshake thread and the
    // service are made first.
    const Common::SmartPtr<net::IChannelServer> server =
        factory->startChannelServer(reactor.get(), uri, service.get(), channelOptions);
    service->setChannelServer(server.get());
    try
    {
        storeConnectionService(service.get());
    }
    catch (...)
    {
        // The server is listening already: stop it, or it would accept for a service nobody has.
        server->close();
        service->setChannelServer(nullptr);
        throw;
    }
    return service;
}

// The closing test and the insertion happen under one hold of m_lock, so stopListenServices cannot
// copy the map between them. A URI already present is refused and its entry kept;
// startListenService then closes the new server.
void ConnectionAcceptor::storeConnectionService(ConnectionService* service)
{
    const std::string key = service->getLocalURI();
    LOG4CXX_TRACE(logger(), "storeConnectionService('" << net::maskUriSecrets(key) << "')");
    Common::AutoLock guard(m_lock);
    m_store.refuseWhenClosing("storing the listen service '" + net::maskUriSecrets(key) + "'");
    if (m_services.count(key) != 0)
        throw InvalidUseException(("uri '" + net::maskUriSecrets(key) + "' already exists in map").c_str(), true);
    m_services[key] = service;
}

// The entry must hold this very service, not just its URI: a service refused as a duplicate must
// not remove the one that was stored first.
void ConnectionAcceptor::removeConnectionService(ConnectionService* service)
{
    const std::string key = service->getLocalURI();
    LOG4CXX_TRACE(logger(), "removeConnectionService('" << net::maskUriSecrets(key) << "')");
    // Declared before the guard and therefore destroyed after it, so a service losing its last
    // reference here is not destroyed under m_lock.
    Common::SmartPtr<ConnectionService> removed; // released after the lock
    Common::AutoLock guard(m_lock);
    const auto found = m_services.find(key);
    if (found == m_services.end() || found->second.get() != service)
        LOG4CXX_ERROR(logger(), "ConnectionService with uri '" << net::maskUriSecrets(key) << "' not found in map)");
    else
    {
        removed = found->second;
        m_services.erase(found);
    }
    // Sent even when nothing was removed; the waiter in stopListenServices tests the map again
    // after each wake.
    m_removed.Broadcast();
}

// Matches the exact text of the local URI the service reports, which is the map's key. Null or an
// unknown URI gives null.
Common::SmartPtr<ConnectionService> ConnectionAcceptor::getListenService(const char* uri) const
{
    if (!uri)
        return nullptr;
    Common::AutoLock guard(m_lock);
    const auto found = m_services.find(uri);
    return found == m_services.end() ? nullptr : found->second;
}

// Appends to uris without clearing what the caller already has in it.
void ConnectionAcceptor::getListenUris(std::vector<std::string>& uris) const
{
    Common::AutoLock guard(m_lock);
    for (const auto& entry : m_services)
        uris.push_back(entry.first);
}

// Stops the handshake thread first, then closes services until the map is empty, and does not
// return before that. The flag has no effect.
void ConnectionAcceptor::stopListenServices(bool)
{
    LOG4CXX_TRACE(logger(), "stopListenServices");
    // Released last: it may hold the store's last reference, and the store owns this acceptor.
    Common::SmartPtr<ConnectionStore> store;
    Common::SmartPtr<ConnectionHandshakeThread> thread;
    {
        // Taking the members out under the lock lets one caller alone stop the thread; a second
        // finds null and goes straight to the services.
        Common::AutoLock guard(m_lock);
        thread = m_handshakeThread;
        m_handshakeThread = nullptr;
        store = m_storeWhileListening;
        m_storeWhileListening = nullptr;
    }
    // A start handing its program over waits for that program's answer: it ends now, so that the
    // thread's stop below waits for no program.
    m_store.giveUpAttempts();
    if (thread)
    {
        try
        {
            // Called without m_lock, because the thread works with this acceptor, whose methods
            // take that lock. A failure is logged and the services are still closed.
            thread->stopProcessing();
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "stopping the handshake thread");
        }
    }
    for (;;)
    {
        // Services are closed from a copy with the lock free, since removeConnectionService needs
        // m_lock to take them out of the map.
        std::vector<Common::SmartPtr<ConnectionService>> services;
        {
            Common::AutoLock guard(m_lock);
            if (m_services.empty())
                return;
            for (const auto& entry : m_services)
                services.push_back(entry.second);
        }
        for (const auto& service : services)
            service->close();
        Common::AutoLock guard(m_lock);
        // Fixed once per round, so repeated wakes do not extend the 200 ms.
        const Common::Time deadline = Common::Time::Now() + servicesRecheckMicroseconds;
        while (!m_services.empty())
            if (m_removed.WaitForTimeout(deadline))
                break;
        // Otherwise another round follows. If A was copied and B stored afterwards, A's removal
        // leaves B in the map, the wait times out, and the next copy contains B. A service slow to
        // leave is closed again, so close must bear repeated calls.
        if (m_services.empty())
            return;
    }
}

} // namespace ZERB
