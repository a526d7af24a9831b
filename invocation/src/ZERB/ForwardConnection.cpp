/*
 * Relays bytes between two channels through a pair of linked objects, a master and the slave it
 * creates. Each side fills its own ring from its channel, and the ring is emptied into the other
 * side's channel, at once from onRead or later from the other side's onWrite. Both sides share one
 * lock, which guards the link, the rings and the closing state. When one channel ends, its side
 * may stay linked until the bytes it holds are delivered or a timer runs out; after that both
 * sides are finished.
 */
#include "ZERB/ForwardConnection.h"

#include "Common/Logging.h"
#include "ZERB/IConfig.h"
#include "ZERB/IConnectionStore.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"

#include <exception>
#include <utility>

namespace ZERB {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZERB.Core.ForwardConnection");
    return instance;
}

// Runs while the master's ring is being initialized, so a size of 0 or less makes construction
// fail before any slave exists; 1 is the smallest size that passes.
int32_t checkedBufferSize(IConfig* config)
{
    const int size = config->getForwardBufferSize();
    if (size < 1)
        throw InvalidUseException(("ForwardBufferSize must be at least 1, not " + std::to_string(size)).c_str(), true);
    return size;
}

std::string describe(const char* role, const std::string& localUri, const std::string& remoteUri)
{
    return std::string("{ForwardConnection[") + role + "], " + localUri + " <-> " + remoteUri + "}";
}

} // namespace

ForwardConnection::ForwardConnection(IConnectionStore* store, net::IChannel* channel, net::IChannel* peerChannel,
                                     const char*, IConfig* config, net::IReactor* reactor)
    : m_lock(new SmartLock),
      m_store(store),
      m_channel(channel),
      m_reactor(reactor),
      m_closed(false),
      m_ring(checkedBufferSize(config)),
      m_hasDataToWrite(false),
      m_wantsToRead(true),
      m_localUri(channel->getLocalURI()),
      m_remoteUri(channel->getRemoteURI()),
      m_description(describe("Master", m_localUri, m_remoteUri))
{
    LOG4CXX_TRACE(logger(), "ctor[" << m_description << "]");
    // Made in the body, when the master's members are ready: the slave's initializers read the
    // reactor and the ring's capacity from it.
    m_peer = new ForwardConnection(m_lock.get(), this, peerChannel);
}

// Shares the master's lock and takes the same ring capacity. It is given no store, so the pair is
// removed from the store through the master.
ForwardConnection::ForwardConnection(SmartLock* lock, ForwardConnection* master, net::IChannel* channel)
    : m_lock(lock),
      m_peer(master),
      m_channel(channel),
      m_reactor(master->m_reactor),
      m_closed(false),
      m_ring(master->m_ring.capacity()),
      m_hasDataToWrite(false),
      m_wantsToRead(true),
      m_localUri(channel->getLocalURI()),
      m_remoteUri(channel->getRemoteURI()),
      m_description(describe("Slave", m_localUri, m_remoteUri))
{
    LOG4CXX_TRACE(logger(), "ctor[" << m_description << "]");
}

ForwardConnection::~ForwardConnection()
{
    LOG4CXX_TRACE(logger(), "dtor[" << m_description << "]");
}

Common::SmartPtr<ForwardConnection> ForwardConnection::getPeer() const
{
    Common::AutoLock guard(m_lock->mutex());
    return m_peer;
}

const char* ForwardConnection::getLocalURI() const
{
    return m_localUri.c_str();
}

const char* ForwardConnection::getRemoteURI() const
{
    return m_remoteUri.c_str();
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
    Common::AutoLock guard(m_lock->mutex());
    return m_channel != nullptr;
}

bool ForwardConnection::hasDataToWrite()
{
    return m_hasDataToWrite;
}

bool ForwardConnection::wantsToRead()
{
    return m_wantsToRead;
}

void ForwardConnection::onRead(net::IReadDataStream* stream)
{
    LOG4CXX_TRACE(logger(), "onRead[" << m_description << "]");
    // A cheap first test without the lock. It is repeated under the lock because the other side
    // may finish this one in between.
    if (m_closed)
        return;
    try
    {
        Common::AutoLock guard(m_lock->mutex());
        if (m_closed)
            return;
        // The order matters: new bytes enter the ring, as many as possible leave it at once, and
        // the interest flags are then computed from what remains.
        m_ring.fill(stream);
        forwardLocked();
        updateInterestLocked();
        return;
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "onRead[" + m_description + "] (the relay closes)");
    }
    // Reached after an exception, when unwinding has already released the lock that finish takes
    // again.
    finish(false);
}

void ForwardConnection::onWrite(net::IWriteDataStream* stream)
{
    LOG4CXX_TRACE(logger(), "onWrite[" << m_description << "]");
    bool working = true;
    bool delivered = false;
    try
    {
        Common::AutoLock guard(m_lock->mutex());
        if (!m_peer)
            return;
        // What this channel sends is what the peer has read, so the peer's ring is drained here,
        // not this side's own.
        working = m_peer->m_ring.drainInto(stream);
        updateInterestLocked();
        // A peer still linked after its end is handing over what it held.
        delivered = working && m_peer->m_closed && m_peer->m_ring.isDelivered();
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "onWrite[" + m_description + "] (the relay closes)");
        finish(false);
        return;
    }
    // A channel that cannot send any more may be one that is not read either (its
    // peer's ring is full), so its end would never be noticed: it ends here, as
    // if it had reported an error.
    if (!working)
        ownChannelEnded(true);
    else if (delivered)
        finish(true);
}

void ForwardConnection::close(bool flush)
{
    LOG4CXX_TRACE(logger(), "close[" << m_description << "](" << (flush ? "True" : "False") << " )");
    finish(false);
}

void ForwardConnection::onClose()
{
    LOG4CXX_INFO(logger(), "onClose[" << m_description << "]");
    ownChannelEnded(false);
}

void ForwardConnection::onError()
{
    LOG4CXX_TRACE(logger(), "onError[" << m_description << "]");
    onClose();
}

// Ends both sides. Under the lock it takes the channel, timer and peer out of the members, so a
// repeated call finds them null and does nothing more with them. The peer is unlinked before its
// own finish runs, which stops the two from calling each other endlessly.
void ForwardConnection::finish(bool graceful)
{
    Common::SmartPtr<net::IChannel> channel;
    Common::SmartPtr<ForwardConnection> peer;
    Common::SmartPtr<net::IOneShotTimer> timer;
    {
        Common::AutoLock guard(m_lock->mutex());
        m_closed = true;
        m_ring.forgoDelivery();
        channel = std::exchange(m_channel, nullptr);
        timer = std::exchange(m_deliveryTimer, nullptr);
        peer = detachLocked();
        leaveStoreLocked();
    }
    if (timer)
        timer->cancel();
    // The channel is closed after the lock is released: an onClose raised by it can then take the
    // lock, finds m_closed set and returns.
    if (channel)
    {
        if (graceful)
            channel->closeGracefully();
        else
            channel->close();
    }
    if (peer)
        peer->finish(graceful);
}

// Ends this side after its channel has ended, but keeps the link while bytes are owed to an open
// peer. For example, with 40 bytes held, a timer is made and the peer's onWrite drains them, then
// calls finish(true), which comes back here to cancel the timer. With nothing owed, the peer is
// detached and finished gracefully straight away.
void ForwardConnection::ownChannelEnded(bool closeChannel)
{
    Common::SmartPtr<net::IChannel> channel;
    Common::SmartPtr<ForwardConnection> peer;
    Common::SmartPtr<net::IOneShotTimer> timer;
    {
        Common::AutoLock guard(m_lock->mutex());
        if (m_closed)
            return;
        m_closed = true;
        m_ring.endOwnSide();
        channel = std::exchange(m_channel, nullptr);
        leaveStoreLocked();
        if (m_ring.owesBytes() && m_peer && m_peer->m_channel && m_reactor)
        {
            try
            {
                // The callback holds a reference, so this object still exists if the timer fires
                // after others have let it go.
                const Common::SmartPtr<ForwardConnection> self(this);
                m_deliveryTimer = net::IOneShotTimer::create(net::RelayRing::kDeliveryMilliseconds,
                                                             [self] { self->abandonDelivery(); });
                timer = m_deliveryTimer;
                LOG4CXX_DEBUG(logger(), m_description << " ended holding " << m_ring.size()
                                                      << " bytes; the other side closes once they are delivered");
            }
            catch (const std::exception& e)
            {
                LOG4CXX_WARN(logger(), m_description << " ended holding " << m_ring.size()
                                                     << " bytes that cannot be delivered: " << e.what());
            }
        }
        // No timer means no delivery to wait for, either because nothing is owed or because the
        // timer could not be made.
        if (!timer)
            peer = detachLocked();
        // With m_closed set, this turns off reading here and, if the link was kept, leaves the
        // peer marked as having data to write.
        updateInterestLocked();
    }
    if (closeChannel && channel)
        channel->close();
    if (timer)
    {
        try
        {
            timer->start(m_reactor);
        }
        catch (const std::exception& e)
        {
            LOG4CXX_WARN(logger(), "the delivery of held bytes cannot be timed (" << e.what() << "); the relay closes");
            finish(false);
        }
    }
    // The relay ends because one of its channels ended: what the other side has
    // sent still goes.
    if (peer)
        peer->finish(true);
}

void ForwardConnection::abandonDelivery()
{
    {
        Common::AutoLock guard(m_lock->mutex());
        // A null timer means finish has already taken it, so a timeout that arrives late does
        // nothing.
        if (!m_deliveryTimer)
            return;
        LOG4CXX_WARN(logger(), "delivering what " << m_description << " held took longer than "
                                                  << net::RelayRing::kDeliveryMilliseconds << " ms; " << m_ring.size()
                                                  << " bytes are dropped");
    }
    finish(false);
}

// Clears the link in both directions and returns the former peer for the caller to finish once the
// lock is released. Both sides' flags are recomputed, since without a peer neither has anything to
// write.
Common::SmartPtr<ForwardConnection> ForwardConnection::detachLocked()
{
    Common::SmartPtr<ForwardConnection> peer = std::exchange(m_peer, nullptr);
    if (peer && peer->m_peer == this)
        peer->m_peer = nullptr;
    updateOwnInterestLocked();
    if (peer)
        peer->updateOwnInterestLocked();
    return peer;
}

void ForwardConnection::leaveStoreLocked()
{
    // Emptying m_store first makes the removal happen at most once, though both ownChannelEnded
    // and finish come through here.
    const Common::SmartPtr<IConnectionStore> store = std::exchange(m_store, nullptr);
    if (store)
        store->removeConnection(this);
}

void ForwardConnection::forwardLocked()
{
    // Without a peer channel, or without its write stream, the bytes simply stay in the ring.
    if (m_ring.isEmpty() || !m_peer || !m_peer->m_channel)
        return;
    if (net::IWriteDataStream* out = m_peer->m_channel->getWriteDataStream())
        m_ring.drainInto(out);
}

void ForwardConnection::updateInterestLocked()
{
    updateOwnInterestLocked();
    if (m_peer)
        m_peer->updateOwnInterestLocked();
}

// Recomputes the flags that hasDataToWrite and wantsToRead return without taking the lock, so it
// must run after each change to a ring, the link or m_closed. If this side reads 100 bytes and the
// peer's channel takes 60, the 40 left make the peer's m_hasDataToWrite true, not this side's.
void ForwardConnection::updateOwnInterestLocked()
{
    m_wantsToRead = !m_closed && m_ring.wantsToRead();
    m_hasDataToWrite = m_peer && !m_peer->m_ring.isEmpty();
}

} // namespace ZERB
