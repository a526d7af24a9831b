// A core's accepting side: its listen services, the handshake thread that decides what they
// accept, and the connections made for accepted peers (redirects and forwarding relays).
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IResourceResolver.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/IConnectionFactory.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace net {
class IChannel;
}

namespace ZERB {

class ConnectionHandshakeThread;
class ConnectionService;
class ConnectionStore;
class HandOffGiveUp;
class ICore;
class IConfig;
class ProxyConnectionFactory;

// Counted; one per connection store, made and owned by it. It keeps every running listen service
// keyed by its local URI and the one handshake thread, which it starts with the first listen
// service; on that thread it decides accepted requests through the core's resource resolver and
// makes what a decision leads to: a forwarding relay, or the connection to a redirect target. It
// reaches the store only to store what it made (storeConnection), to count a connection attempt
// in flight (ConnectionStore::Attempt) and to learn that shutdown has begun.
//
// Life: the store makes it in its own constructor and stops it first in its shutdown
// (stopListenServices), so nothing new is accepted while the connections close. The handshake
// thread and every listen service hold the acceptor; while the handshake thread runs, the
// acceptor holds its store, as the thread's work needs it; stopListenServices breaks both cycles.
//
// Threads: callers' threads (startListenService, getListenService, stopListenServices: never the
// reactor thread, which must carry the handshakes); the handshake thread (resolveConnectionFactory,
// resolveForwardingConnectionFactory, createRedirectConnection) and its resolve-task threads
// (createTaskResult); the reactor thread (removeConnectionService when a service closes).
//
// Locks: the acceptor lock guards the service map and the handshake-thread member and nothing
// else; the acceptor never holds it while it opens channels, negotiates, calls the resolver or
// closes services or the thread. Lock order: a listen service's lock, then the acceptor lock, then
// the store lock (the acceptor asks the store whether shutdown has begun while it holds its own
// lock); the store never takes the acceptor lock while it holds the store lock. Neither lock is
// held while waiting on a peer.
class ConnectionAcceptor final : public IConnectionFactoryResolver
{
public:
    // Takes a reference to each argument but the store, which owns the acceptor. REQUIRES: none
    // null.
    ConnectionAcceptor(ConnectionStore& store, ICore* core, IConfig* config, IResourceResolver* resolver);
    ~ConnectionAcceptor() override;

    // Server-side forwarding for a client on the handshake thread: connects to uri, negotiates
    // with the client's encodings (up to five attempts, following redirects), and on success
    // leaves in factory a factory that hands out the client's side of a new forwarding relay (and
    // ends that relay should it never hand it out); returns the encoding the target chose. Throws as
    // ConnectionStore::obtainConnection; factory is then unchanged. handOff (may be null) gives the
    // attempts up once the client can no longer use them: the failure then logs nothing.
    std::string createRedirectConnection(net::IChannel* clientChannel, const std::vector<std::string>& encodings,
                                         const char* uri, const char* channelOptions,
                                         Common::SmartPtr<ProxyConnectionFactory>& factory,
                                         HandOffGiveUp* handOff = nullptr);

    // IConnectionFactoryResolver (handshake thread).
    ResourceResult resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                            const std::vector<std::string>& encodings,
                                            Common::SmartPtr<IConnectionFactory>& factory,
                                            Common::SmartPtr<IResolveTask>& task, std::string& notes,
                                            Common::IRefCnt* progress) override;
    // Any thread that reads requests; a decision other than a refusal or a redirect is left to the
    // handshake thread (NotAtOnce).
    IResourceResolver::AtOnce resolveAtOnce(net::IChannel* channel, const char* resource,
                                            const std::vector<std::string>& encodings, ResourceResult& answer,
                                            std::string& notes, Common::SmartPtr<Common::IRefCnt>& progress) override;
    Common::SmartPtr<ResolveResultImpl> createTaskResult(std::function<bool()> clientHasGone,
                                                         std::function<bool()> deadlineHasPassed) override;
    void resolveForwardingConnectionFactory(net::IChannel* requestingChannel, const char* resource,
                                            net::IChannel* providingChannel,
                                            Common::SmartPtr<IConnectionFactory>& requestingFactory,
                                            Common::SmartPtr<IConnectionFactory>& providingFactory) override;

    // The one handshake thread, created and started on first use; InvalidUseException once the
    // store's shutdown has begun.
    Common::SmartPtr<ConnectionHandshakeThread> getConnectionHandshakeThread();
    // Starts a listen service on uri (channelOptions may be null). The channel library's
    // exceptions pass; InvalidUseException "connection store is not running" outside the store's
    // life, and "uri '<local URI>' already exists in map" for a second service with the same local
    // URI (its server is closed again).
    Common::SmartPtr<ConnectionService> startListenService(const char* uri, const char* channelOptions);
    void storeConnectionService(ConnectionService* service);
    // Called by a closing service with its own lock held.
    void removeConnectionService(ConnectionService* service);
    // Exact lookup by the local URI text a running service reports; null when none.
    Common::SmartPtr<ConnectionService> getListenService(const char* uri) const;
    // Appends every running service's local URI, ascending.
    void getListenUris(std::vector<std::string>& uris) const;
    // Stops the handshake thread (waiting for the decision in hand, with no lock held), then closes
    // every listen service and waits until none is left.
    void stopListenServices(bool flush);

private:
    // The store is the acceptor's owner, so a reference: a counted one would keep both alive.
    ConnectionStore& m_store;
    const Common::SmartPtr<ICore> m_core;
    const Common::SmartPtr<IConfig> m_config;
    const Common::SmartPtr<IResourceResolver> m_resolver;
    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_removed; // a service left
    Common::SmartPtr<ConnectionHandshakeThread> m_handshakeThread GUARDED_BY(m_lock);
    // Set with the handshake thread, dropped with it: the thread holds the acceptor, whose work
    // stores into the store, so the store must outlive it.
    Common::SmartPtr<ConnectionStore> m_storeWhileListening GUARDED_BY(m_lock);
    std::map<std::string, Common::SmartPtr<ConnectionService>> m_services GUARDED_BY(m_lock);
};

} // namespace ZERB
