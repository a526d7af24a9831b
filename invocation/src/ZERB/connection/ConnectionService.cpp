#include "ZERB/connection/ConnectionService.h"

#include "Common/Logging.h"
#include "ZERB/ISkeletonObject.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/AccessLog.h"
#include "ZERB/connection/ClientAddressKey.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "net/IChannelServer.h"
#include "net/URI.h"

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionService")

ConnectionService::ConnectionService(ConnectionAcceptor* acceptor, ConnectionHandshakeThread* thread,
                                     int ipv6PrefixLength)
    : m_ipv6PrefixLength(ipv6PrefixLength), m_acceptor(acceptor), m_thread(thread)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

ConnectionService::~ConnectionService()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

void ConnectionService::setChannelServer(net::IChannelServer* server)
{
    LOG4CXX_TRACE(logger(), "setChannelServer");
    Common::AutoLock guard(m_lock);
    m_server = server;
    m_localUri = server ? server->getLocalURI() : "";
}

net::IChannelHandler* ConnectionService::accept(net::IChannel* channel)
{
    LOG4CXX_TRACE(logger(), "accept");
    Common::AutoLock guard(m_lock);
    // Only a closed service refuses. The channel server listens before startListenService hands it
    // to setChannelServer, so a client that connects at once (a gateway right after its probe) is
    // accepted in between; refusing it would reset a connection the service was started for.
    if (!m_acceptor)
    {
        LOG4CXX_WARN(logger(), "Connection service in deinitialized state, returning 0");
        return nullptr;
    }
    const Common::SmartPtr<PassiveConnectionHandshake> handshake(
        new PassiveConnectionHandshake(channel, m_thread.get()));
    // The channel holds its handler before the handshake thread may close it at its deadline and
    // let go of it, so the handshake outlives that even before the channel server takes it.
    channel->setChannelHandler(handshake.get());
    if (!m_thread->queueAccepted(handshake.get()))
    {
        channel->setChannelHandler(nullptr);
        LOG4CXX_WARN(logger(), "the handshake thread has stopped; refusing the connection");
        return nullptr;
    }
    handshake->keepPlace();
    return handshake.get();
}

std::string ConnectionService::clientOf(const net::URI& peer)
{
    return clientAddressKeyOfHost(peer.getHost(), m_ipv6PrefixLength);
}

void ConnectionService::turnedAway(const net::URI& peer, uint64_t bytes, const char* why)
{
    if (bytes == 0)
        return; // a health check, a port scan: no record
    AccessLog::Line line;
    line.peer = peer.ToString();
    line.namesResource = false;
    line.arrived = Common::Time::Now();
    line.outcome = std::string("no whole request: turned away unread (") + why + ") after " + std::to_string(bytes) +
                   (bytes == 1 ? " byte" : " bytes");
    AccessLog::write(line);
}

const char* ConnectionService::getLocalURI() const
{
    return m_localUri.c_str();
}

void ConnectionService::close()
{
    LOG4CXX_TRACE(logger(), "close");
    Common::SmartPtr<ConnectionAcceptor> acceptor;
    Common::SmartPtr<ConnectionHandshakeThread> thread;
    Common::SmartPtr<net::IChannelServer> server;
    {
        Common::AutoLock guard(m_lock);
        if (!m_acceptor)
            return; // closed already, or never started
        m_acceptor->removeConnectionService(this);
        // Released after the lock: the thread's and the acceptor's last references may go with them.
        thread = m_thread;
        m_thread = nullptr;
        acceptor = m_acceptor;
        m_acceptor = nullptr;
        server = m_server;
        m_server = nullptr;
    }
    if (server)
        server->close();
}

std::string ConnectionService::object2uri(ISkeletonObject* servant)
{
    if (!servant)
        throw InvalidUseException("ConnectionService::object2uri: argument 'skeleton' should not be null", true);
    return m_localUri + "?" + std::to_string(servant->getLocalObjectId());
}

} // namespace ZERB
