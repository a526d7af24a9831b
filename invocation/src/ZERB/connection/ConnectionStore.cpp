/*
 * Opens outgoing connections, caches live ones by remote URI and takes everything down again in a
 * fixed order. obtainConnection first looks in the cache, then opens a channel through an Attempt,
 * lets a handshake negotiate over it, and finally fetches the resulting connection from the same
 * map that storeConnection fills and removeConnection empties. One lock guards that shared state,
 * and work that may block or call back is done on copies taken under it. startup must run before
 * connections are opened; shutdown raises a closing flag that the entry points test, then waits on
 * one condition variable for connections and attempts to drain before the reactors stop.
 */
#include "ZERB/connection/ConnectionStore.h"

#include "Common/Logging.h"
#include "Common/ProcessorBudget.h"
#include "Common/Redaction.h"
#include "Common/Time.h"
#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/RemoteException.h"
#include "ZERB/RuntimeException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/ActiveConnectionHandshake.h"
#include "ZERB/connection/BaseConnection.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/StandardConnectionFactory.h"
#include "net/IChannel.h"
#include "net/IChannelFactory.h"
#include "net/IReactor.h"
#include "net/ITransportProtocol.h"
#include "net/Redaction.h"
#include "net/SocketOptions.h"
#include "net/URI.h"

#include <algorithm>
#include <exception>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionStore")

// How long closeConnections waits before it looks for connections stored after its copy.
const int64_t recheckMicroseconds = 200 * 1000;

// A connection's key as a log line shows it: an accepted connection's key ends in the resource its
// peer chose.
std::string shownKey(const std::string& key)
{
    return Common::Redaction::escapeClientUriForLog(key);
}

// The answer selects the cache key in getConnection, and in obtainConnection both the address
// opened and the resource sent, so these places must agree on which schemes count.
bool isWebSocket(const std::string& scheme)
{
    return scheme == "ws" || scheme == "wss";
}

bool isSecure(const std::string& scheme)
{
    return scheme == "ssl" || scheme == "https" || scheme == "wss";
}

} // namespace

// Initialisation follows the order of declaration in the class: m_lock has to come before
// m_removed, which is bound to it, and m_acceptor comes last, so that the other members exist by
// the time the acceptor is handed the store.
ConnectionStore::ConnectionStore(ICore* core, IConfig* config, IPacketDispatcher* dispatcher,
                                 IResourceResolver* resolver)
    : m_core(core),
      m_config(config),
      m_dispatcher(dispatcher),
      m_removed(&m_lock),
      m_closing(false),
      m_attempts(0),
      m_attemptsGivenUp(false),
      m_stored(0),
      m_acceptor(new ConnectionAcceptor(*this, core, config, resolver))
{
    LOG4CXX_TRACE(logger(), "ctor");
}

namespace {

// Each reactor has its own try block, so one that throws does not keep the rest from being
// stopped, and the destructor can call this without an exception leaving it. The reactors are
// stopped in the order given.
void stopReactors(const std::vector<Common::SmartPtr<net::IReactor>>& reactors)
{
    for (const Common::SmartPtr<net::IReactor>& reactor : reactors)
    {
        try
        {
            reactor->stopProcessing();
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "stopping the reactor");
        }
    }
}

} // namespace

// shutdown leaves m_reactor null and m_helpers empty, so this stops something only when the store
// goes away after a startup that no shutdown followed.
ConnectionStore::~ConnectionStore()
{
    LOG4CXX_TRACE(logger(), "dtor");
    std::vector<Common::SmartPtr<net::IReactor>> reactors;
    if (m_reactor)
        reactors.push_back(m_reactor);
    reactors.insert(reactors.end(), m_helpers.begin(), m_helpers.end());
    stopReactors(reactors);
}

void ConnectionStore::startup()
{
    LOG4CXX_TRACE(logger(), "startup");
    const Common::SmartPtr<net::IReactor> reactor(
        net::IReactor::createInstance(m_config->reactor_getDeadSocketCheckInterval(),
                                      m_config->reactor_getDeadSocketTimeout(), m_config->reactor_getSelectTimeout()));
    reactor->startProcessing();

    net::SocketOptions options;
    options.linger = m_config->socket_isLingerEnabled();
    options.keepAlive = m_config->socket_isKeepAliveEnabled();
    options.receiveBufferSize = m_config->getSocketBufferSize();
    options.sendBufferSize = m_config->getSocketBufferSize();
    options.tcpNoDelay = m_config->socket_isTcpNoDelayEnabled();
    options.reuseAddress = m_config->socket_isReuseAddressEnabled();
    options.ipv6Only = m_config->socket_isIpv6OnlyEnabled();
    options.backlog = m_config->socket_getBackingLog();
    const Common::SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(options));

    // Both are published in one locked step, so running finds either the pair or neither, and no
    // attempt can start with a reactor but no factory.
    Common::AutoLock guard(m_lock);
    m_reactor = reactor;
    m_channelFactory = factory;
}

// The first call makes the helper reactors and later calls return at once. m_spreadLock is held
// throughout, so two listen services starting together cannot each make a set; m_lock is taken
// only briefly, because creating and starting reactors under it would hold up the users of the
// map.
Common::SmartPtr<net::IReactor> ConnectionStore::acceptingReactor()
{
    Common::AutoLock spreading(m_spreadLock);
    Common::SmartPtr<net::IReactor> reactor;
    Common::SmartPtr<net::IChannelFactory> factory;
    running(reactor, factory);
    {
        Common::AutoLock guard(m_lock);
        if (m_spread)
            return reactor;
    }
    const int configured = m_config->reactor_getCount();
    // A configured count of zero or less means one reactor per processor of this process's budget.
    // The store's own reactor is included: with a count of 4 the loop makes 3 helpers, and with 1
    // it makes none.
    const int count = configured > 0 ? configured : Common::ProcessorBudget::OfThisProcess().processors();
    std::vector<Common::SmartPtr<net::IReactor>> helpers;
    try
    {
        for (int made = 1; made < count; ++made)
        {
            const Common::SmartPtr<net::IReactor> helper(net::IReactor::createInstance(
                m_config->reactor_getDeadSocketCheckInterval(), m_config->reactor_getDeadSocketTimeout(),
                m_config->reactor_getSelectTimeout()));
            helper->startProcessing();
            helpers.push_back(helper);
        }
    }
    catch (const std::exception& e)
    {
        // More reactors only share the work: the connections are served by those that run.
        LOG4CXX_WARN(logger(), "only " << helpers.size() + 1 << " of " << count
                                       << " reactors run for the connections accepted (" << e.what() << ")");
    }
    bool kept = false;
    {
        // running made its check before the helpers were started, without holding the lock since,
        // so the state is tested again in the same locked step that records them. m_spread is set
        // even when fewer helpers started than wanted, so later calls do not try again.
        Common::AutoLock guard(m_lock);
        // A shutdown that began meanwhile stops no helper it does not know: they stop here.
        kept = m_reactor == reactor && !m_closing;
        if (kept)
        {
            m_helpers = helpers;
            m_spread = true;
        }
    }
    if (!kept)
    {
        stopReactors(helpers);
        throw InvalidUseException("connection store is not running", true);
    }
    // This happens under m_spreadLock but not m_lock. A second caller that finds m_spread set
    // therefore cannot overtake this call and start listening before the helpers have been handed
    // over.
    reactor->spreadAcceptedOver(helpers);
    return reactor;
}

// The order matters. The closing flag comes first, so the sets of connections and attempts can
// only shrink; the reactors stop late, because closing connections and ending handshakes still
// need them. The flag is not reset, so the store cannot be used again.
void ConnectionStore::shutdown(bool flush)
{
    LOG4CXX_TRACE(logger(), "shutdown(" << (flush ? "True" : "False") << ")");
    {
        Common::AutoLock guard(m_lock);
        m_closing = true;
    }
    giveUpAttempts();
    // Nothing new is accepted while the connections close, so the wait below can end.
    m_acceptor->stopListenServices(flush);
    closeConnections(flush);
    {
        // An attempt in flight ends at once now: its connection is refused, or it was given up above.
        // One still opening its channel (a connect that is not answered) ends by its own time-out.
        Common::AutoLock guard(m_lock);
        // The time-out is in milliseconds and Time counts in microseconds: 5000 becomes 5000000,
        // five seconds. Widening before the multiplication matters, since 3000000 * 1000 no longer
        // fits in 32 bits.
        const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(m_config->getConnectTimeout()) * 1000;
        // The condition is also signalled when a connection is removed, so the count is tested
        // again after each wake-up. The deadline is fixed before the loop, so such wake-ups do not
        // lengthen the wait; a true result means it has passed, and shutdown goes on with the
        // attempts still counted.
        while (m_attempts > 0)
            if (m_removed.WaitForTimeout(deadline))
                break;
    }
    std::vector<Common::SmartPtr<net::IReactor>> reactors;
    {
        // The reactors are moved out under the lock and stopped without it, because
        // removeConnection may run on a reactor thread and needs this lock to finish.
        Common::AutoLock guard(m_lock);
        m_channelFactory = nullptr;
        if (m_reactor)
            reactors.push_back(m_reactor);
        reactors.insert(reactors.end(), m_helpers.begin(), m_helpers.end());
        m_reactor = nullptr;
        m_helpers.clear();
    }
    // The store's own first: it spreads no more over the others once stopped.
    stopReactors(reactors);
    // These go last: a handshake or connection still running on a reactor may look up a protocol,
    // and the observer is to hear of the connections closed above.
    Common::AutoLock guard(m_lock);
    m_protocols.clear();
    m_observer = nullptr;
}

// Setting the flag and copying the list in one locked step leaves no gap: a handshake is either in
// the copy and given up here, or its attempt reaches Attempt::open later and is refused by the
// flag. The calls are made on the copy without m_lock, since a handshake's own lock must be taken
// before the store's.
void ConnectionStore::giveUpAttempts()
{
    std::vector<Common::SmartPtr<ActiveConnectionHandshake>> negotiating;
    {
        Common::AutoLock guard(m_lock);
        m_attemptsGivenUp = true;
        negotiating = m_negotiating;
    }
    for (const auto& handshake : negotiating)
        handshake->giveUp("the connection store is shutting down");
}

// A second protocol of the same name is refused, not swapped in, so a name keeps its meaning for
// connections already negotiated. The test and the insertion share one lock, so of two threads
// registering the same name exactly one succeeds.
void ConnectionStore::registerPacketProtocol(IPacketProtocol* protocol)
{
    if (!protocol)
        throw InvalidUseException("ConnectionStore::registerPacketProtocol: argument 'protocol' should not be null",
                                  true);
    const std::string name = protocol->getName();
    LOG4CXX_TRACE(logger(), "registerPacketProtocol('" << name << "')");
    Common::AutoLock guard(m_lock);
    if (m_protocols.count(name) != 0)
        throw InvalidUseException(("packet protocol '" + name + "' already registered").c_str(), true);
    m_protocols[name] = protocol;
}

Common::SmartPtr<IPacketProtocol> ConnectionStore::getPacketProtocol(const char* name) const
{
    if (!name)
        return nullptr;
    Common::AutoLock guard(m_lock);
    const auto found = m_protocols.find(name);
    return found == m_protocols.end() ? nullptr : found->second;
}

void ConnectionStore::getPacketProtocols(std::vector<std::string>& names) const
{
    Common::AutoLock guard(m_lock);
    for (const auto& entry : m_protocols)
        names.push_back(entry.first);
}

// The peer's order decides, not the order of registration: for "json", "binary" with both
// registered the result is "json". Unknown names are skipped, and an empty list gives null.
Common::SmartPtr<IPacketProtocol>
ConnectionStore::getBestPacketProtocol(const std::vector<std::string>& encodings) const
{
    for (const std::string& name : encodings)
    {
        Common::SmartPtr<IPacketProtocol> protocol = getPacketProtocol(name.c_str());
        if (protocol)
            return protocol;
    }
    return nullptr;
}

void ConnectionStore::localEncodings(std::vector<std::string>& encodings) const
{
    getPacketProtocols(encodings);
}

Common::SmartPtr<ConnectionAcceptor> ConnectionStore::getAcceptor() const
{
    return m_acceptor;
}

Common::SmartPtr<net::IReactor> ConnectionStore::getReactor() const
{
    Common::AutoLock guard(m_lock);
    return m_reactor;
}

// A null channel and one that no reactor drives both fall back to getReactor, which itself is null
// before startup and after shutdown, so a caller at those times must expect null.
Common::SmartPtr<net::IReactor> ConnectionStore::reactorOf(net::IChannel* channel) const
{
    const Common::SmartPtr<net::IReactor> driving = channel ? channel->drivenBy() : nullptr;
    return driving ? driving : getReactor();
}

// The caller gets its own references, so both objects stay alive for it even if shutdown drops the
// store's meanwhile. When this throws, the two arguments are left unchanged.
void ConnectionStore::running(Common::SmartPtr<net::IReactor>& reactor,
                              Common::SmartPtr<net::IChannelFactory>& factory) const
{
    Common::AutoLock guard(m_lock);
    if (!m_reactor || !m_channelFactory || m_closing)
        throw InvalidUseException("connection store is not running", true);
    reactor = m_reactor;
    factory = m_channelFactory;
}

void ConnectionStore::refuseWhenClosing(const std::string& what) const
{
    Common::AutoLock guard(m_lock);
    refuseWhenClosingLocked(what);
}

// For callers that already hold m_lock: storeConnection and Attempt::open test the flag and change
// the shared lists in one locked step, so shutdown cannot begin between the two.
void ConnectionStore::refuseWhenClosingLocked(const std::string& what) const
{
    if (m_closing)
        throw InvalidUseException(("connection store is shutting down: " + what + " refused").c_str(), true);
}

// Unlike running, this does not look at m_closing, so the factory can still be had during a
// shutdown until the moment it is dropped.
Common::SmartPtr<net::IChannelFactory> ConnectionStore::getChannelFactory() const
{
    Common::AutoLock guard(m_lock);
    if (!m_channelFactory)
        throw InvalidUseException("connection store is not running", true);
    return m_channelFactory;
}

// A refusal by the peer and a time-out have exception types of their own; other codes, a redirect
// included, become a RuntimeException. The second exception argument tells whether the exception
// logs itself, so quiet silences both the WARN line and the exception.
void ConnectionStore::throwFailure(const ResourceResult& result, const net::URI& uri, bool warn, bool quiet)
{
    const std::string message = "unable to open connection to '" + uri.ToMaskedString() + "' : " + result.text;
    if (warn && !quiet)
        LOG4CXX_WARN(logger(), Common::Redaction::escapeForLog(message));
    if (result.code == ResourceResult::Rejected)
        throw RemoteException(message.c_str(), !quiet);
    if (result.code == ResourceResult::TimedOut)
        throw TimeOutException(message.c_str(), !quiet);
    throw RuntimeException(message.c_str(), !quiet);
}

// Callers close a channel on the way to reporting another failure. An exception from close would
// replace that failure, so it ends here. The channel must not be null.
void ConnectionStore::closeQuietly(net::IChannel* channel)
{
    try
    {
        channel->close();
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "closing a channel");
    }
}

// So "https" to "http" is refused, while "http" to "https" and "ssl" to "wss" are allowed.
bool ConnectionStore::redirectAllowed(const std::string& fromScheme, const std::string& toScheme)
{
    return !isSecure(fromScheme) || isSecure(toScheme);
}

// Holds the reactor and the channel factory for the attempt. The count wakes shutdown's wait
// through the removal condition.
ConnectionStore::Attempt::Attempt(ConnectionStore& store, net::IChannel* beside) : m_store(store)
{
    // This throws before the count is raised. The destructor does not run for an object whose
    // constructor threw, so m_attempts stays balanced.
    store.running(m_reactor, m_factory);
    const Common::SmartPtr<net::IReactor> shared = beside ? beside->drivenBy() : nullptr;
    Common::AutoLock guard(store.m_lock);
    // Only a reactor of the store's own, which runs until the attempts have ended.
    const auto& helpers = store.m_helpers;
    // If the channel is driven by the store's own reactor nothing matches here, but m_reactor
    // already holds that one. A reactor unknown to the store is passed over, since shutdown would
    // not keep it running for this attempt.
    if (shared && std::any_of(helpers.begin(), helpers.end(), [&shared](const Common::SmartPtr<net::IReactor>& helper) {
            return helper.get() == shared.get();
        }))
        m_reactor = shared;
    ++store.m_attempts;
}

// Runs however the attempt ended, by return or by exception, so shutdown's count comes back down.
// The handshake is found by identity, which leaves those of other attempts in place.
ConnectionStore::Attempt::~Attempt()
{
    Common::AutoLock guard(m_store.m_lock);
    --m_store.m_attempts;
    auto& negotiating = m_store.m_negotiating;
    negotiating.erase(std::remove_if(negotiating.begin(), negotiating.end(),
                                     [this](const Common::SmartPtr<ActiveConnectionHandshake>& handshake) {
                                         return handshake.get() == m_handshake.get();
                                     }),
                      negotiating.end());
    m_store.m_removed.Broadcast();
}

Common::SmartPtr<net::IChannel> ConnectionStore::Attempt::open(const net::URI& uri, const std::string& address,
                                                               ActiveConnectionHandshake* handshake,
                                                               const char* channelOptions)
{
    LOG4CXX_INFO(logger(), "initiating connection to '" << uri.ToMaskedString() << "'");
    {
        // The refusal tests and the entry in m_negotiating form one locked step, the counterpart
        // of giveUpAttempts. Shutdown may have begun since the constructor called running, hence
        // the second look at the closing flag.
        Common::AutoLock guard(m_store.m_lock);
        const std::string what = "connecting to '" + uri.ToMaskedString() + "'";
        m_store.refuseWhenClosingLocked(what);
        // m_closing covers shutdown; this flag covers giveUpAttempts being called by itself,
        // before or without a shutdown.
        if (m_store.m_attemptsGivenUp)
            throw InvalidUseException(("connection store is shutting down: " + what + " refused").c_str(), true);
        m_handshake = handshake;
        m_store.m_negotiating.push_back(m_handshake);
    }
    const std::string scheme = uri.getScheme();
    net::ITransportProtocol* transport = m_factory->getTransportProtocol(scheme.c_str());
    if (!transport)
        throw InvalidUseException(("transport protocol '" + scheme + "' not found").c_str(), true);
    // The store lock is not held here, because opening a channel can take as long as the connect
    // does. If it throws, the destructor still removes the handshake and the count.
    return transport->openChannel(m_reactor.get(), address.c_str(), handshake, channelOptions);
}

net::URI ConnectionStore::redirectTarget(const net::URI& uri, const std::string& target)
{
    const net::URI next = net::URI::FromString(target);
    if (!redirectAllowed(uri.getScheme(), next.getScheme()))
    {
        LOG4CXX_WARN(logger(), "refusing the redirect from '" << uri.ToMaskedString() << "' to '"
                                                              << Common::Redaction::escapeForLog(next.ToMaskedString())
                                                              << "'");
        // throwFailure does not return. Its warn argument is false because the refusal has just
        // been logged, and the Exception code makes it a RuntimeException.
        throwFailure(ResourceResult(ResourceResult::Exception, next.ToMaskedString(), 0), uri, false);
    }
    LOG4CXX_INFO(logger(), "redirecting to '" << Common::Redaction::escapeForLog(next.ToMaskedString()) << "'");
    return next;
}

// Each round looks in the cache, then tries one attempt; a redirect replaces uri and starts the
// next round. Negotiation reports only a result code, so after an accepted attempt the connection
// is fetched from the store, where the connection factory has put it.
Common::SmartPtr<Connection> ConnectionStore::obtainConnection(const char* uriText, const char* channelOptions)
{
    if (!uriText)
        throw InvalidUseException("ConnectionStore::obtainConnection: argument 'uri' should not be null", true);
    LOG4CXX_TRACE(logger(), "obtainConnection('" << net::maskUriSecrets(uriText) << "', '"
                                                 << net::maskOptionSecrets(channelOptions) << "')");
    std::vector<std::string> encodings;
    localEncodings(encodings);
    net::URI uri = net::URI::FromString(uriText);
    int redirects = 0;
    Common::SmartPtr<BaseConnection> connection;
    Common::SmartPtr<net::IChannel> accepted; // the channel of the attempt that was answered "result"
    for (;;)
    {
        if (uri.getPort() == 0)
            LOG4CXX_WARN(logger(), "due to no port specification in '"
                                       << uri.ToMaskedString()
                                       << "', this connection will always be created (never cached)");
        // Asked again after each redirect, as the new target may already be connected; then no
        // further channel is opened.
        connection = getConnection(uri);
        if (connection)
            break;
        // Lives for one round of the loop, so a redirected attempt is no longer counted when the
        // next begins.
        Attempt attempt(*this);
        const Common::SmartPtr<ActiveConnectionHandshake> handshake(new ActiveConnectionHandshake(m_config.get()));
        const bool webSocket = isWebSocket(uri.getScheme());
        // A WebSocket attempt passes its whole URI to the transport and an empty resource to the
        // handshake. For other schemes only scheme and authority are opened, and the path travels
        // in the handshake as the resource.
        const std::string address = webSocket ? uri.ToString() : uri.getScheme() + "://" + uri.getAuthority();
        const std::string resource = webSocket ? std::string() : uri.getPath();
        const Common::SmartPtr<net::IChannel> channel = attempt.open(uri, address, handshake.get(), channelOptions);
        // A URI without a port takes the one the channel really connected to. Without this the
        // lookup after the loop would search under port 0 and miss the entry just stored.
        uri.setPort(net::URI::FromString(channel->getRemoteURI()).getPort());

        const Common::SmartPtr<IConnectionFactory> standard(new StandardConnectionFactory(this));
        const ResourceResult result =
            handshake->negotiateConnection(channel.get(), standard.get(), resource.c_str(), encodings, 0);
        if (result.code == ResourceResult::Accepted)
        {
            accepted = channel;
            break;
        }
        if (result.code != ResourceResult::Redirect)
        {
            closeQuietly(channel.get());
            throwFailure(result, uri, true);
        }
        closeQuietly(channel.get());
        uri = redirectTarget(uri, result.text);
        // With maxRedirects at 5, the first four redirects raise the counter to 4 and are
        // followed; the fifth makes it 5 and throws before anything is opened for it.
        if (++redirects == maxRedirects)
        {
            LOG4CXX_WARN(logger(), "maximum number of redirections exceeded");
            throw InternalException("maximum number of redirections exceeded", true);
        }
    }
    if (!connection)
        connection = getConnection(uri);
    if (!connection)
    {
        // Accepted, yet nothing was stored (the encoding went away meanwhile): the peer must not
        // believe itself connected.
        if (accepted)
            closeQuietly(accepted.get());
        throw InternalException("unexpected null connection retrieved", true);
    }
    // The cast gives null for a stored entry that is not a Connection, which callers must handle.
    // The local reference keeps the object alive until the returned one exists.
    return Common::SmartPtr<Connection>(dynamic_cast<Connection*>(connection.get()));
}

// Makes a single attempt and does not consult the cache. On success the channel is left open and
// the function just returns; any other result closes the channel and throws.
void ConnectionStore::provideConnection(const char* cookie, const char* uriText, const char* channelOptions)
{
    if (!cookie)
        throw InvalidUseException("ConnectionStore::provideConnection: argument 'cookie' should not be null", true);
    if (!uriText)
        throw InvalidUseException("ConnectionStore::provideConnection: argument 'uri' should not be null", true);
    LOG4CXX_TRACE(logger(), "provideConnection");
    std::vector<std::string> encodings;
    localEncodings(encodings);
    std::vector<std::string> listenUris;
    m_acceptor->getListenUris(listenUris);
    const net::URI uri = net::URI::FromString(uriText);
    Attempt attempt(*this);
    const Common::SmartPtr<ActiveConnectionHandshake> handshake(new ActiveConnectionHandshake(m_config.get()));
    const Common::SmartPtr<net::IChannel> channel =
        attempt.open(uri, uri.getScheme() + "://" + uri.getAuthority(), handshake.get(), channelOptions);
    const Common::SmartPtr<IConnectionFactory> standard(new StandardConnectionFactory(this));
    const ResourceResult result =
        handshake->provideConnection(channel.get(), standard.get(), cookie, encodings, listenUris, 0);
    if (result.code == ResourceResult::Accepted)
        return;
    if (result.code == ResourceResult::Redirect)
        LOG4CXX_INFO(logger(), "parent will redirect to '"
                                   << Common::Redaction::escapeForLog(net::maskUriSecrets(result.text)) << "'");
    closeQuietly(channel.get());
    // The redirect is rewritten as an Exception result with its target masked, because the text
    // ends up in the exception's message. Warn is false, so throwFailure adds no WARN line.
    throwFailure(result.code == ResourceResult::Redirect
                     ? ResourceResult(ResourceResult::Exception, net::maskUriSecrets(result.text), 0)
                     : result,
                 uri, false);
}

// Stored keys carry the peer's IP address, not its host name, so a name is resolved first and each
// address tried in the order returned. Resolving may block and is done before the lock is taken. A
// failure counts as a cache miss, not as an error.
Common::SmartPtr<BaseConnection> ConnectionStore::getConnection(const net::URI& uri)
{
    if (isWebSocket(uri.getScheme()))
    {
        Common::AutoLock guard(m_lock);
        return earliestLocked(uri.ToString());
    }
    std::vector<net::URI> addresses;
    try
    {
        addresses = uri.resolveToIPAddresses();
    }
    catch (const std::exception& e)
    {
        // Not cached, then; opening the channel reports the failure in its own words.
        LOG4CXX_DEBUG(logger(), "no addresses for '" << uri.ToMaskedString() << "': " << e.what());
        return nullptr;
    }
    const std::string path = uri.getPath();
    Common::AutoLock guard(m_lock);
    for (const net::URI& address : addresses)
        if (const Common::SmartPtr<BaseConnection> found = earliestLocked(address.ToString() + path))
            return found;
    return nullptr;
}

Common::SmartPtr<BaseConnection> ConnectionStore::earliestLocked(const std::string& key) const
{
    // A multimap keeps equal keys in the order inserted.
    const auto found = m_connections.lower_bound(key);
    // lower_bound stops at the first key not less than the one sought, which may be a larger one:
    // with "a" and "c" stored, a search for "b" arrives at "c". The comparison turns that into
    // null.
    return found == m_connections.end() || found->first != key ? nullptr : found->second;
}

bool ConnectionStore::hasConnection(const std::string& key) const
{
    Common::AutoLock guard(m_lock);
    return m_connections.count(key) != 0;
}

void ConnectionStore::storeConnection(BaseConnection* connection, bool accepted)
{
    if (!connection)
        throw InvalidUseException("ConnectionStore::storeConnection: argument 'connection' should not be null", true);
    // Read before m_lock is taken, since a connection's own lock comes before the store's.
    const std::string key = connection->getRemoteURI();
    LOG4CXX_TRACE(logger(), "storeConnection('" << shownKey(key) << "')");
    Common::SmartPtr<IConnectionObserver> observer;
    {
        Common::AutoLock guard(m_lock);
        refuseWhenClosingLocked("storing the connection to '" + shownKey(key) + "'");
        // Two threads may both miss the cache and connect to the same URI; the test and the
        // insertion share the lock, so the second one is refused here. Accepted connections skip
        // the test and may share a key.
        if (!accepted && m_connections.count(key) != 0)
            throw InvalidUseException(("uri '" + shownKey(key) + "' already exists in map").c_str(), true);
        m_connections.emplace(key, connection);
        ++m_stored;
        observer = m_observer;
    }
    if (observer)
        observer->connectionOpened(connection);
}

void ConnectionStore::removeConnection(BaseConnection* connection)
{
    if (!connection)
        return;
    try
    {
        const std::string key = connection->getRemoteURI();
        LOG4CXX_TRACE(logger(), "removeConnection('" << shownKey(key) << "')");
        Common::SmartPtr<BaseConnection> removed; // released after the lock
        Common::SmartPtr<IConnectionObserver> observer;
        {
            Common::AutoLock guard(m_lock);
            const auto range = m_connections.equal_range(key);
            auto found = range.first;
            // Several accepted connections can share the key, so the entry is picked by identity;
            // erasing by key would drop the others too.
            while (found != range.second && found->second.get() != connection)
                ++found;
            // An empty range during shutdown is expected, as storeConnection refused that
            // connection; at other times it is logged as an error. In both cases, and for a
            // surplus connection, observer stays null, so connectionClosed is reported only for an
            // entry really removed.
            if (range.first == range.second && m_closing)
                LOG4CXX_DEBUG(logger(),
                              "a connection to '" << shownKey(key) << "' that was refused during shutdown leaves");
            else if (range.first == range.second)
                LOG4CXX_ERROR(logger(), "Connection with uri '" << shownKey(key) << "' not found in map)");
            else if (found == range.second)
                LOG4CXX_DEBUG(logger(),
                              "a surplus connection to '" << shownKey(key) << "' leaves; the stored one stays");
            else
            {
                removed = found->second;
                m_connections.erase(found);
                observer = m_observer;
            }
            // Sent even when nothing was erased. That does no harm, because the waiting loops test
            // their condition again.
            m_removed.Broadcast();
        }
        if (observer)
            observer->connectionClosed(connection);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "removing a connection");
    }
}

std::size_t ConnectionStore::getURI2ConnectionSize() const
{
    Common::AutoLock guard(m_lock);
    return m_connections.size();
}

// Both numbers are read under one lock and m_stored is never lowered, so open cannot exceed
// established.
ConnectionCounts ConnectionStore::getConnectionCounts() const
{
    Common::AutoLock guard(m_lock);
    ConnectionCounts counts;
    counts.established = m_stored;
    counts.open = m_connections.size();
    return counts;
}

void ConnectionStore::setConnectionObserver(IConnectionObserver* observer)
{
    // Locals are destroyed in reverse order, so this must stay above the guard: the old observer's
    // last reference may then go without the store lock held. A thread that copied the old
    // observer earlier can still call it after this returns.
    Common::SmartPtr<IConnectionObserver> replaced; // released after the lock
    Common::AutoLock guard(m_lock);
    replaced = m_observer;
    m_observer = observer;
}

// Returns only once the map is empty; close does not erase entries here but relies on each
// connection calling removeConnection. That call needs m_lock, so the closing is done on a copy,
// whose references also keep the connections alive if they leave meanwhile.
void ConnectionStore::closeConnections(bool flush)
{
    LOG4CXX_TRACE(logger(), "closeConnections");
    for (;;)
    {
        std::vector<Common::SmartPtr<BaseConnection>> connections;
        {
            Common::AutoLock guard(m_lock);
            if (m_connections.empty())
                return;
            for (const auto& entry : m_connections)
                connections.push_back(entry.second);
        }
        LOG4CXX_TRACE(logger(), "shutting down " << connections.size() << " connections");
        for (const auto& connection : connections)
        {
            try
            {
                connection->close(flush);
            }
            catch (...)
            {
                Common::logCaughtException(logger(), "closing a connection");
            }
        }
        // Every closed connection removes itself; one stored after the copy is closed next round.
        Common::AutoLock guard(m_lock);
        // Bounds one round, not the whole wait. If close returns at once but a connection needs
        // 500 ms to leave, it is closed at about 0, 200 and 400 ms, so close must bear being
        // called repeatedly.
        const Common::Time deadline = Common::Time::Now() + recheckMicroseconds;
        while (!m_connections.empty())
            if (m_removed.WaitForTimeout(deadline))
                break;
        if (m_connections.empty())
            return;
    }
}

} // namespace ZERB
