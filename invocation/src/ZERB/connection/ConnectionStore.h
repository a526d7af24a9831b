// A core's view of the network: its reactor and channels, packet protocols and connections; its
// listen services through the acceptor it owns.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IConnectionObserver.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/IConnectionStore.h"
#include "ZERB/connection/IPacketDispatcher.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace net {
class IChannel;
class IChannelFactory;
class IReactor;
class URI;
} // namespace net

namespace ZERB {

class ActiveConnectionHandshake;
class BaseConnection;
class Connection;
class ConnectionAcceptor;
class ICore;
class IConfig;
class IResourceResolver;

// Counted; one per core. It owns the core's reactor and channel factory, keeps the registered
// packet protocols and every live connection (packet connections and the first side of each
// forwarding relay) keyed by its remote URI, which makes the connection cache, and runs the
// connecting side of connections. Its accepting side (listen services, the handshake thread and
// what accepted requests lead to) is a ConnectionAcceptor it makes and owns.
//
// A key holds at most one connection this core opened, but any number it accepted: peers may
// share a source address and port when they reach the core on different local endpoints (a core
// listening on several addresses), and each is served. A lookup by URI finds the earliest stored
// entry under the key.
//
// Life: construct, register the protocols, startup, use, shutdown (once; the store is not started
// again). The store holds its core, configuration and packet dispatcher for its whole life, and the
// resolver through its acceptor; the core breaks that cycle at shutdown. While its handshake thread
// runs, the acceptor holds the store; stopListenServices breaks that cycle.
//
// Threads: callers' threads (obtainConnection, provideConnection, shutdown: never the reactor
// thread, which must carry their handshakes); the acceptor's handshake thread (storeConnection and
// the attempts of createRedirectConnection); the reactor thread (the factories' store, the
// connections' removal). The store lock guards the connection map, the protocols, the reactor and
// channel factory, the attempt count and the closing flag, and nothing else: the store never holds
// it while it opens channels, negotiates, resolves names, calls the acceptor or closes connections.
// Lock order: a connection's, a handshake's or the acceptor's lock before the store lock; the store
// takes no other lock while it holds its own, and never waits on a peer under it.
//
// Pointers: what the store returns is referenced for the caller (SmartPtr); a connection may leave
// the store at any moment on another thread.
//
// URIs and option strings in its log lines and exception texts are masked (passwords).
class ConnectionStore final : public IConnectionStore
{
public:
    // Takes a reference to each argument; the dispatcher goes to every packet connection of the
    // store. REQUIRES: none null.
    ConnectionStore(ICore* core, IConfig* config, IPacketDispatcher* dispatcher, IResourceResolver* resolver);
    ~ConnectionStore() override;

    // Creates and starts the reactor, then the channel factory, from the configuration. After the
    // protocols are registered; once.
    void startup();
    // The reactor a listen service starts on, once the reactors that share its accepted connections
    // run ("reactorCount": made with the first listen service, so that a core that only connects
    // runs one; should the system give fewer threads, the connections share those made, with a
    // WARN line). Throws InvalidUseException "connection store is not running" as running does.
    Common::SmartPtr<net::IReactor> acceptingReactor();
    // Stops listening and deciding first (so nothing new is accepted), then closes every
    // connection (flush: each writes what is queued, up to one second) until none is left, drops
    // the channel factory, stops the reactors and forgets the protocols. From its start nothing is
    // stored and no attempt starts: a connection whose handshake ends meanwhile is refused, and its
    // caller's obtainConnection fails. Before the reactor stops it waits, up to "ConnectTimeout",
    // for the attempts in flight to end. Not on a thread of the store (reactor, handshake thread).
    void shutdown(bool flush);

    // Throws InvalidUseException "packet protocol '<name>' already registered".
    void registerPacketProtocol(IPacketProtocol* protocol);
    Common::SmartPtr<IPacketProtocol> getPacketProtocol(const char* name) const;
    // Appends every registered name, ascending ("binary" before "json").
    void getPacketProtocols(std::vector<std::string>& names) const;
    // The first of the peer's encodings, in the peer's order, that is registered; null when none.
    Common::SmartPtr<IPacketProtocol> getBestPacketProtocol(const std::vector<std::string>& encodings) const;

    // The cached connection to uri, or a new one: opens a channel, negotiates (at most
    // "ConnectTimeout" per attempt) and follows up to four redirects; a redirect from "ssl",
    // "https" or "wss" to any other scheme is refused. The result is null when the entry is a
    // forwarding relay. Throws: InvalidUseException (no transport for the scheme),
    // RemoteException (the peer refused), TimeOutException, RuntimeException (the channel ended,
    // a broken answer, a refused redirect), InternalException (a fifth redirect), and the channel
    // library's exceptions unchanged. Every failed attempt closes its channel.
    Common::SmartPtr<Connection> obtainConnection(const char* uri, const char* channelOptions);
    // Registers back to a gateway: connects to uri and sends "provide" with cookie, the local
    // encodings and the listen services' URIs. Redirects are not followed. Throws as above.
    void provideConnection(const char* cookie, const char* uri, const char* channelOptions);
    // The cached connection for uri: for "ws" and "wss" by its exact text, otherwise by each of the
    // host's addresses (resolved without the lock) followed by the path; of several under one key
    // the earliest stored. Null when none.
    Common::SmartPtr<BaseConnection> getConnection(const net::URI& uri);
    // True when a connection is stored under exactly this key.
    bool hasConnection(const std::string& key) const;
    // Stores connection under its remote URI. accepted (the peer opened it): always, beside any
    // entry under the same key. Otherwise it is this core's connection to that URI, and an entry
    // already there refuses it: InvalidUseException "uri '<key>' already exists in map".
    void storeConnection(BaseConnection* connection, bool accepted);
    // Forgets connection when it is stored (a surplus connection with the key of a stored one
    // leaves that one alone); wakes closeConnections. Never throws.
    void removeConnection(BaseConnection* connection) override;
    std::size_t getURI2ConnectionSize() const;
    // Connections stored since the store started, and stored now (ICore::getConnectionCounts).
    ConnectionCounts getConnectionCounts() const;
    // Closes every stored connection and waits until none is left, closing again what was stored
    // meanwhile.
    void closeConnections(bool flush);
    // The watcher told of each connection stored and removed, outside the store lock
    // (ICore::setConnectionObserver); shutdown drops it.
    void setConnectionObserver(IConnectionObserver* observer);

    // The accepting side: listen services and the handshake thread.
    Common::SmartPtr<ConnectionAcceptor> getAcceptor() const;

    // For the factories.
    ICore* getCore() const { return m_core.get(); }
    IConfig* getConfig() const { return m_config.get(); }
    IPacketDispatcher* getPacketDispatcher() const { return m_dispatcher.get(); }
    Common::SmartPtr<net::IReactor> getReactor() const;
    // The reactor that drives channel (net::IChannel::drivenBy), where what serves it is timed;
    // the store's own when none is known. Any thread.
    Common::SmartPtr<net::IReactor> reactorOf(net::IChannel* channel) const;
    // The channel factory, where further transports may be registered; throws InvalidUseException
    // "connection store is not running" before startup and after shutdown.
    Common::SmartPtr<net::IChannelFactory> getChannelFactory() const;

    // Whether a connection opened over fromScheme may follow a redirect to toScheme: a secure
    // scheme ("ssl", "https", "wss") only to a secure one, any other to anything.
    static bool redirectAllowed(const std::string& fromScheme, const std::string& toScheme);

    // What both sides use to open connections: four redirects in a row are followed, the fifth
    // fails.
    static constexpr int maxRedirects = 5;

    // One connection attempt in flight, counted for its whole life so that shutdown lets it end
    // before the reactor stops; shutdown gives up its handshake (ActiveConnectionHandshake::giveUp),
    // so that it ends at once, whatever its peer does. Constructing one throws InvalidUseException
    // "connection store is not running" outside the store's life and once shutdown has begun.
    // Takes and releases the store lock; hold no store lock.
    class Attempt
    {
    public:
        // beside: the channel the new connection is to share a thread with (a hand-off's client), so
        // that it is opened on that channel's reactor; null, or one no reactor drives: the store's.
        explicit Attempt(ConnectionStore& store, net::IChannel* beside = nullptr);
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;

        // Logs the attempt, finds the transport of uri's scheme (InvalidUseException "transport
        // protocol '<scheme>' not found") and opens a channel to address with handshake as its
        // handler; the handshake is the store's to give up from then on (InvalidUseException
        // "connection store is shutting down: ..." once shutdown has begun). Once per attempt.
        Common::SmartPtr<net::IChannel> open(const net::URI& uri, const std::string& address,
                                             ActiveConnectionHandshake* handshake, const char* channelOptions);

    private:
        ConnectionStore& m_store;
        Common::SmartPtr<net::IReactor> m_reactor;
        Common::SmartPtr<net::IChannelFactory> m_factory;
        Common::SmartPtr<ActiveConnectionHandshake> m_handshake;
    };
    // The URI a redirect answer of the peer at uri names; throws RuntimeException when following it
    // would leave a secure scheme.
    static net::URI redirectTarget(const net::URI& uri, const std::string& target);
    // Throws the exception that a failed handshake answer of the peer at uri stands for, logged
    // first when warn; quiet: the exception logs nothing either (an attempt given up on purpose).
    [[noreturn]] static void throwFailure(const ResourceResult& result, const net::URI& uri, bool warn,
                                          bool quiet = false);
    // Closes channel, logging what it throws.
    static void closeQuietly(net::IChannel* channel);

    // The reactor and the channel factory, both set; throws InvalidUseException "connection store
    // is not running" otherwise, and once shutdown has begun. Takes the store lock.
    void running(Common::SmartPtr<net::IReactor>& reactor, Common::SmartPtr<net::IChannelFactory>& factory) const;
    // Throws InvalidUseException "connection store is shutting down: <what> refused" once shutdown
    // has begun. Takes the store lock, so the acceptor may call it under its own.
    void refuseWhenClosing(const std::string& what) const EXCLUDES(m_lock);
    // The store is about to stop (its listen services stop, or it shuts down): every connection
    // attempt in flight ends at once (ActiveConnectionHandshake::giveUp), and a new one is refused
    // (InvalidUseException "connection store is shutting down: ..."), so that no stop waits for a
    // peer that does not answer, such as a started program being handed its client. Takes the store
    // lock, then each handshake's without it: hold neither.
    void giveUpAttempts() EXCLUDES(m_lock);

private:
    void refuseWhenClosingLocked(const std::string& what) const REQUIRES(m_lock);
    // The connection stored first under exactly key; null when none.
    Common::SmartPtr<BaseConnection> earliestLocked(const std::string& key) const REQUIRES(m_lock);

    void localEncodings(std::vector<std::string>& encodings) const;

    // Set by startup, dropped by shutdown, both under m_lock; running() copies them out.
    Common::SmartPtr<net::IReactor> m_reactor GUARDED_BY(m_lock);
    // The reactors beside m_reactor that its channel servers spread accepted connections over; set
    // by acceptingReactor under m_spreadLock, which serializes their making (taken before m_lock,
    // never by a reactor thread), dropped by shutdown.
    Common::LockImpl m_spreadLock;
    std::vector<Common::SmartPtr<net::IReactor>> m_helpers GUARDED_BY(m_lock);
    bool m_spread GUARDED_BY(m_lock) = false;
    Common::SmartPtr<net::IChannelFactory> m_channelFactory GUARDED_BY(m_lock);
    const Common::SmartPtr<ICore> m_core;
    const Common::SmartPtr<IConfig> m_config;
    const Common::SmartPtr<IPacketDispatcher> m_dispatcher;
    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_removed; // a connection left, or an attempt ended
    std::map<std::string, Common::SmartPtr<IPacketProtocol>> m_protocols GUARDED_BY(m_lock);
    // By remote URI; equal keys in the order stored.
    std::multimap<std::string, Common::SmartPtr<BaseConnection>> m_connections GUARDED_BY(m_lock);
    bool m_closing GUARDED_BY(m_lock);
    Common::SmartPtr<IConnectionObserver> m_observer GUARDED_BY(m_lock);
    int m_attempts GUARDED_BY(m_lock);         // connection attempts in flight
    bool m_attemptsGivenUp GUARDED_BY(m_lock); // giveUpAttempts was called
    // The handshakes of the attempts in flight that opened their channel.
    std::vector<Common::SmartPtr<ActiveConnectionHandshake>> m_negotiating GUARDED_BY(m_lock);
    std::uint64_t m_stored GUARDED_BY(m_lock); // connections ever stored
    // Made in the constructor, never replaced; it refers back to the store, which outlives it.
    const Common::SmartPtr<ConnectionAcceptor> m_acceptor;
};

} // namespace ZERB
