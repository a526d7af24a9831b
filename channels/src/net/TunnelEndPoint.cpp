#include "net/TunnelEndPoint.h"

#include "net/IReactor.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "net/TunnelStore.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

namespace net {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.net.TunnelEndPoint");
    return instance;
}

} // namespace

TunnelEndPoint::TunnelEndPoint(SmartLock* lock, TunnelStore* store, unsigned long bufferSize)
    : m_lock(lock),
      m_store(store),
      m_closed(false),
      m_registered(false),
      m_ring(static_cast<int32_t>(bufferSize)),
      m_hasDataToWrite(false),
      m_wantsToRead(true),
      m_description("{Not fully initialized TunnelEndpoint}")
{
}

TunnelEndPoint::TunnelEndPoint(SmartLock* lock, TunnelStore* store, IChannel* channel, unsigned long bufferSize)
    : TunnelEndPoint(lock, store, bufferSize)
{
    setChannel(channel);
}

TunnelEndPoint::~TunnelEndPoint()
{
    LOG4CXX_TRACE(logger(), "dtor[" << m_description << "]");
}

const char* TunnelEndPoint::getLocalURI() const
{
    return m_localURI.c_str();
}

const char* TunnelEndPoint::getRemoteURI() const
{
    return m_remoteURI.c_str();
}

const char* TunnelEndPoint::ToString() const
{
    return m_description.c_str();
}

bool TunnelEndPoint::isOpen() const
{
    Common::AutoLock guard(m_lock->mutex());
    return isOpenLocked();
}

bool TunnelEndPoint::isOpenLocked() const
{
    return m_channel != nullptr;
}

Common::SmartPtr<TunnelEndPoint::SmartLock> TunnelEndPoint::getSmartLock() const
{
    return m_lock;
}

void TunnelEndPoint::setChannel(IChannel* channel)
{
    Common::AutoLock guard(m_lock->mutex());
    if (channel)
    {
        m_localURI = channel->getLocalURI();
        m_remoteURI = channel->getRemoteURI();
        m_description = "{TunnelEndPoint, " + m_localURI + " <-> " + m_remoteURI + "}";
    }
    // A channel that reported its end before it was attached is over already.
    m_channel = m_closed ? nullptr : channel;
    LOG4CXX_TRACE(logger(), "setChannel[" << m_description << "]");
}

void TunnelEndPoint::setPeer(TunnelEndPoint* other)
{
    Common::SmartPtr<TunnelEndPoint> toClose;
    Common::SmartPtr<IOneShotTimer> drainTimer;
    Common::SmartPtr<IReactor> reactor;
    {
        Common::AutoLock guard(m_lock->mutex());
        m_peer = other;
        other->m_peer = this;
        updateInterestLocked();
        // A side that ended while the far channel was being opened ends the tunnel now.
        if (m_closed)
            toClose = settleEndLocked(drainTimer, reactor);
        else if (other->m_closed)
            toClose = other->settleEndLocked(drainTimer, reactor);
    }
    carryOutEnd(toClose, drainTimer, reactor);
}

void TunnelEndPoint::enterStore()
{
    Common::AutoLock guard(m_lock->mutex());
    if (m_closed || !m_store || m_registered)
        return;
    m_store->storeTunnel(this);
    m_registered = true;
}

bool TunnelEndPoint::hasDataToWrite()
{
    return m_hasDataToWrite;
}

bool TunnelEndPoint::wantsToRead()
{
    return m_wantsToRead;
}

void TunnelEndPoint::onRead(IReadDataStream* stream)
{
    if (m_closed)
        return;
    Common::AutoLock guard(m_lock->mutex());
    LOG4CXX_TRACE(logger(), "onRead[" << m_description << "]");
    if (m_closed)
        return;
    m_ring.fill(stream);
    updateInterestLocked();
}

void TunnelEndPoint::onWrite(IWriteDataStream* stream)
{
    bool failed = false;
    bool delivered = false;
    {
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_TRACE(logger(), "onWrite[" << m_description << "]");
        if (!m_peer)
            return;
        failed = !m_peer->writeTo(stream);
        // A peer still linked after its end is handing over what it held.
        delivered = !failed && m_peer->m_closed && m_peer->m_ring.isDelivered();
        if (failed)
            LOG4CXX_DEBUG(logger(), "onWrite[" << m_description << "]: sending failed, the channel is given up");
        else if (delivered)
            LOG4CXX_DEBUG(logger(), "onWrite[" << m_description << "]: the other side's held bytes are delivered");
    }
    // A channel that cannot send any more may be one that is not read either (its buffer is full),
    // so its end would never be noticed: it ends here, as if it had reported an error.
    if (failed)
        ownChannelEnded(true);
    else if (delivered)
        finish(true);
}

bool TunnelEndPoint::writeTo(IWriteDataStream* stream)
{
    const bool working = m_ring.drainInto(stream);
    updateInterestLocked();
    return working;
}

void TunnelEndPoint::close()
{
    finish(false);
}

void TunnelEndPoint::finish(bool graceful)
{
    Common::SmartPtr<IChannel> channel;
    Common::SmartPtr<TunnelEndPoint> peer;
    Common::SmartPtr<IOneShotTimer> drainTimer;
    {
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_TRACE(logger(), "close[" << m_description << "]()");
        m_closed = true;
        m_ring.forgoDelivery();
        channel = std::exchange(m_channel, nullptr);
        drainTimer = std::exchange(m_drainTimer, nullptr);
        peer = unlinkPeerLocked();
        leaveStoreLocked();
        m_store = nullptr;
    }
    if (drainTimer)
        drainTimer->cancel();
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

void TunnelEndPoint::onClose()
{
    {
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_INFO(logger(), "onClose[" << m_description << "]");
    }
    ownChannelEnded(false);
}

void TunnelEndPoint::ownChannelEnded(bool closeChannel)
{
    Common::SmartPtr<IChannel> channel;
    Common::SmartPtr<TunnelEndPoint> peer;
    Common::SmartPtr<IOneShotTimer> drainTimer;
    Common::SmartPtr<IReactor> reactor;
    {
        Common::AutoLock guard(m_lock->mutex());
        if (m_closed)
            return;
        m_closed = true;
        m_ring.endOwnSide();
        channel = std::exchange(m_channel, nullptr);
        peer = settleEndLocked(drainTimer, reactor);
    }
    if (closeChannel && channel)
        channel->close();
    carryOutEnd(peer, drainTimer, reactor);
}

void TunnelEndPoint::onError()
{
    {
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_INFO(logger(), "onError[" << m_description << "]");
    }
    onClose();
}

void TunnelEndPoint::abandonDrain()
{
    {
        Common::AutoLock guard(m_lock->mutex());
        if (!m_drainTimer)
            return;
        LOG4CXX_WARN(logger(), "delivering what " << m_description << " held took longer than "
                                                   << RelayRing::kDeliveryMilliseconds << " ms; " << m_ring.size()
                                                   << " bytes are dropped");
    }
    close();
}

Common::SmartPtr<TunnelEndPoint> TunnelEndPoint::settleEndLocked(Common::SmartPtr<IOneShotTimer>& drainTimer,
                                                                 Common::SmartPtr<IReactor>& reactor)
{
    leaveStoreLocked();
    if (!m_peer)
        return nullptr; // not joined yet: setPeer settles the end
    if (m_ring.owesBytes() && m_peer->isOpenLocked() && m_store && !m_drainTimer)
    {
        try
        {
            const Common::SmartPtr<TunnelEndPoint> self(this);
            m_drainTimer = IOneShotTimer::create(RelayRing::kDeliveryMilliseconds, [self] { self->abandonDrain(); });
            drainTimer = m_drainTimer;
            reactor = m_store->getReactor();
            LOG4CXX_DEBUG(logger(), m_description << " ended holding " << m_ring.size()
                                                  << " bytes; the other side closes once they are delivered");
            updateInterestLocked();
            return nullptr;
        }
        catch (const std::exception& e)
        {
            LOG4CXX_WARN(logger(), m_description << " ended holding " << m_ring.size()
                                                 << " bytes that cannot be delivered: " << e.what());
        }
    }
    return unlinkPeerLocked();
}

void TunnelEndPoint::carryOutEnd(const Common::SmartPtr<TunnelEndPoint>& peer,
                                 const Common::SmartPtr<IOneShotTimer>& drainTimer,
                                 const Common::SmartPtr<IReactor>& reactor)
{
    if (drainTimer)
    {
        try
        {
            drainTimer->start(reactor);
        }
        catch (const std::exception& e)
        {
            LOG4CXX_WARN(logger(), "the delivery of held bytes cannot be timed (" << e.what() << "); the tunnel closes");
            close(); // ends both sides, whichever of them was delivering
        }
    }
    // The tunnel ends because one of its channels ended: what the other side has sent still goes.
    if (peer)
        peer->finish(true);
}

Common::SmartPtr<TunnelEndPoint> TunnelEndPoint::unlinkPeerLocked()
{
    Common::SmartPtr<TunnelEndPoint> peer = std::exchange(m_peer, nullptr);
    if (peer && peer->m_peer == this)
        peer->m_peer = nullptr;
    updateOwnInterestLocked();
    if (peer)
        peer->updateOwnInterestLocked();
    return peer;
}

void TunnelEndPoint::leaveStoreLocked()
{
    if (m_registered && m_store)
    {
        m_registered = false;
        m_store->removeTunnel(this);
    }
}

void TunnelEndPoint::updateInterestLocked()
{
    updateOwnInterestLocked();
    if (m_peer)
        m_peer->updateOwnInterestLocked();
}

void TunnelEndPoint::updateOwnInterestLocked()
{
    m_wantsToRead = m_ring.wantsToRead();
    m_hasDataToWrite = m_peer && !m_peer->m_ring.isEmpty();
}

} // namespace net
