/*
 * Sets up both sides of a byte relay from one constructor call and maps the connection interface
 * onto net::RelaySide. The master makes the shared lock and reads the ring size, then joins a
 * slave that takes its lock, size and reactor from it. An end asked for by the program goes
 * through finish, while the end of a side's own channel goes through ownChannelEnded. URIs and
 * description are copied at construction, so reading them needs neither the lock nor the channel.
 */
#include "ZERB/connection/ForwardConnection.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "ZERB/IConfig.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/IConnectionStore.h"

#include <string>
#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ForwardConnection")

int32_t checkedBufferSize(IConfig* config)
{
    // Runs while the base class is being initialised, so a size of 0 throws before a slave exists
    // or a channel is kept.
    const int size = config->getForwardBufferSize();
    if (size < 1)
        throw InvalidUseException(("ForwardBufferSize must be at least 1, not " + std::to_string(size)).c_str(), true);
    return size;
}

// A WebSocket client's channel ends its local URI in the resource the client asked for.
std::string describe(const char* role, const net::IChannel* channel)
{
    return std::string("{ForwardConnection[") + role + "], " +
           Common::Redaction::escapeClientUriForLog(channel->getLocalURI()) + " <-> " +
           Common::Redaction::escapeClientUriForLog(channel->getRemoteURI()) + "}";
}

} // namespace

ForwardConnection::ForwardConnection(IConnectionStore* store, net::IChannel* channel, net::IChannel* peerChannel,
                                     const char*, IConfig* config, net::IReactor* reactor)
    : RelaySide(new SmartLock, logger(), checkedBufferSize(config), false), m_store(store), m_reactor(reactor)
{
    m_channel = channel;
    m_localURI = channel->getLocalURI();
    m_remoteURI = channel->getRemoteURI();
    m_description = describe("Master", channel);
    LOG4CXX_TRACE(logger(), "ctor[" << m_description << "]");
    join(new ForwardConnection(m_lock.get(), *this, peerChannel));
}

// Leaves m_store null, so leaveStoreLocked does nothing when it runs for the slave.
ForwardConnection::ForwardConnection(SmartLock* lock, const ForwardConnection& master, net::IChannel* channel)
    : RelaySide(lock, logger(), master.ringCapacity(), false), m_reactor(master.m_reactor)
{
    m_channel = channel;
    m_localURI = channel->getLocalURI();
    m_remoteURI = channel->getRemoteURI();
    m_description = describe("Slave", channel);
    LOG4CXX_TRACE(logger(), "ctor[" << m_description << "]");
}

ForwardConnection::~ForwardConnection()
{
    LOG4CXX_TRACE(logger(), "dtor[" << m_description << "]");
}

Common::SmartPtr<ForwardConnection> ForwardConnection::getPeer() const
{
    // A close on another thread may detach the peer; the returned pointer takes its reference
    // before the guard lets go.
    Common::AutoLock guard(m_lock->mutex());
    // Both sides of a pair are forwarding relays.
    return static_cast<ForwardConnection*>(peerLocked());
}

const char* ForwardConnection::getLocalURI() const
{
    return m_localURI.c_str();
}

const char* ForwardConnection::getRemoteURI() const
{
    return m_remoteURI.c_str();
}

const char* ForwardConnection::ToString() const
{
    return m_description.c_str();
}

ICore* ForwardConnection::getCore() const
{
    throw InternalException("unexpected getCore call on ForwardConnection", true);
}

bool ForwardConnection::isOpen() const
{
    return isSideOpen();
}

void ForwardConnection::close(bool flush)
{
    LOG4CXX_TRACE(logger(), "close[" << m_description << "](" << (flush ? "True" : "False") << " )");
    finish(true);
}

void ForwardConnection::endBeforeHandOver()
{
    LOG4CXX_TRACE(logger(), "endBeforeHandOver[" << m_description << "]");
    {
        // The channel must be dropped before finish runs, so that finish finds none on this side
        // to close. The block releases the lock first, as finish is called without it in close
        // too.
        Common::AutoLock guard(m_lock->mutex());
        m_channel = nullptr;
    }
    finish(true);
}

void ForwardConnection::onClose()
{
    // A relayed session's record is its client's access line.
    LOG4CXX_DEBUG(logger(), "onClose[" << m_description << "]");
    ownChannelEnded(false);
}

void ForwardConnection::onError()
{
    // An error ends the pair just as a close does.
    LOG4CXX_TRACE(logger(), "onError[" << m_description << "]");
    onClose();
}

void ForwardConnection::leaveStoreLocked(bool)
{
    // Emptying m_store first means the store is left once at most, however often this is called.
    // The local reference keeps the store alive during removeConnection.
    const Common::SmartPtr<IConnectionStore> store = std::exchange(m_store, nullptr);
    if (store)
        store->removeConnection(this);
}

Common::SmartPtr<net::IReactor> ForwardConnection::deliveryReactorLocked()
{
    return m_reactor;
}

} // namespace ZERB
