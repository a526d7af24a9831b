// The accepting end of a core: a channel server whose channels each get an accepting handshake.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IConnectionService.h"
#include "net/IChannelAcceptor.h"

#include <string>

namespace net {
class IChannelServer;
}

namespace ZERB {

class ConnectionHandshakeThread;
class ConnectionAcceptor;

// Started by ConnectionAcceptor::startListenService. Serves every channel its server accepts from the
// start, before setChannelServer too; "deinitialized" after close: an accepted channel is then
// refused (WARN). An accepted channel gets an accepting handshake whose deadline
// (ConnectionHandshakeThread) runs from the accept.
//
// Threads: accept on the reactor thread; setChannelServer, close and object2uri on callers'
// threads. The service lock serialises accept, setChannelServer and close, so a channel is either
// given a handshake before the service closes or refused after. close holds the lock only to take
// the references out and leave the acceptor (lock order: service lock, then acceptor lock); it closes the
// channel server after releasing it, because closing waits for the reactor, which may be inside
// accept waiting for the lock. The local URI is written once before the service is published and
// read without the lock.
class ConnectionService final : public IConnectionService, public net::IChannelAcceptor
{
public:
    // REQUIRES: acceptor and thread not null; both are held until close. ipv6PrefixLength: how
    // many leading bits of an IPv6 client's address name one client (clientAddressKey).
    ConnectionService(ConnectionAcceptor* acceptor, ConnectionHandshakeThread* thread, int ipv6PrefixLength);
    ~ConnectionService() override;

    // Holds server and takes its local URI. Once, before the service is stored.
    void setChannelServer(net::IChannelServer* server);

    net::IChannelHandler* accept(net::IChannel* channel) override;
    // The client's address key (clientAddressKey), by which accepted connections wait their turn as
    // the waiting places are shared. Reactor thread.
    std::string clientOf(const net::URI& peer) override;
    // The access line of a connection that sent bytes ("no whole request: turned away unread
    // (<why>) after <n> bytes"); none for one that sent nothing.
    void turnedAway(const net::URI& peer, uint64_t bytes, const char* why) override;
    const char* getLocalURI() const override;
    void close() override;
    std::string object2uri(ISkeletonObject* servant) override;

private:
    const int m_ipv6PrefixLength;
    Common::LockImpl m_lock;
    Common::SmartPtr<ConnectionAcceptor> m_acceptor GUARDED_BY(m_lock);
    Common::SmartPtr<ConnectionHandshakeThread> m_thread GUARDED_BY(m_lock);
    Common::SmartPtr<net::IChannelServer> m_server GUARDED_BY(m_lock);
    // Written by setChannelServer before the store publishes the service, read without the lock
    // (getLocalURI hands out a pointer into it); so not guarded by m_lock.
    std::string m_localUri;
};

} // namespace ZERB
