#include "net/RelaySide.h"

#include <cassert>

#include "Common/Logging.h"
#include "net/IWriteDataStream.h"
#include "net/LogThrottle.h"

#include <exception>
#include <utility>

namespace net {

RelaySide::RelaySide(SmartLock* lock, const log4cxx::LoggerPtr& logger, int32_t capacity, bool handedOver)
    : m_lock(lock),
      m_logger(logger),
      m_closed(false),
      m_ring(capacity),
      m_handedOver(handedOver),
      m_hasDataToWrite(false),
      m_wantsToRead(true)
{
}

RelaySide::~RelaySide() = default;

bool RelaySide::hasDataToWrite()
{
    return m_hasDataToWrite;
}

bool RelaySide::wantsToRead()
{
    return m_wantsToRead;
}

Common::SmartPtr<IReactor> RelaySide::channelDrivenBy() const
{
    Common::AutoLock guard(m_lock->mutex());
    return m_channel ? m_channel->drivenBy() : nullptr;
}

bool RelaySide::isSideOpen() const
{
    Common::AutoLock guard(m_lock->mutex());
    return isSideOpenLocked();
}

void RelaySide::onRead(IReadDataStream* stream)
{
    if (m_closed)
        return;
    try
    {
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_TRACE(m_logger, "onRead[" << m_description << "]");
        if (m_closed)
            return;
        m_ring.fill(stream);
        forwardLocked();
        updateInterestLocked();
        return;
    }
    catch (...)
    {
        Common::logCaughtException(m_logger, "onRead[" + m_description + "] (the relay closes)");
    }
    finish(false);
}

void RelaySide::onWrite(IWriteDataStream* stream)
{
    bool working = true;
    bool delivered = false;
    Common::SmartPtr<IOneShotTimer> bound; // of a half-closed side's last bytes, now delivered
    try
    {
        Common::AutoLock guard(m_lock->mutex());
        LOG4CXX_TRACE(m_logger, "onWrite[" << m_description << "]");
        if (!m_peer)
            return;
        sharesRelayLock(*m_peer);
        working = m_peer->drainLocked(stream);
        // A peer still linked after its end is handing over what it held.
        delivered = working && m_peer->m_closed && m_peer->m_ring.isDelivered();
        if (!working)
            LOG4CXX_DEBUG(m_logger, "onWrite[" << m_description << "]: sending failed, the channel is given up");
        else if (delivered)
            LOG4CXX_DEBUG(m_logger, "onWrite[" << m_description << "]: the other side's held bytes are delivered");
        else
            // The other side's peer may have ended its sending: with its last bytes written here,
            // this channel's output ends in turn (or, where it cannot, the relay ends).
            delivered = m_peer->passOnInputEndLocked(bound) != HalfClose::Going;
    }
    catch (...)
    {
        Common::logCaughtException(m_logger, "onWrite[" + m_description + "] (the relay closes)");
        finish(false);
        return;
    }
    if (bound)
        bound->cancel();
    // A channel that cannot send any more may be one that is not read either (its peer's ring is
    // full), so its end would never be noticed: it ends here, as if it had reported an error.
    if (!working)
        ownChannelEnded(true);
    else if (delivered)
        finish(true);
}

bool RelaySide::onInputEnded()
{
    HalfClose state = HalfClose::Going;
    Common::SmartPtr<IOneShotTimer> bound;
    Common::SmartPtr<IOneShotTimer> unused;
    Common::SmartPtr<IReactor> reactor;
    {
        Common::AutoLock guard(m_lock->mutex());
        if (m_closed || !m_peer)
            return false;
        LOG4CXX_DEBUG(m_logger, "onInputEnded[" << m_description << "]: the peer sends no more; " << m_ring.size()
                                                << " bytes still go to the other side");
        m_inputEnded = true;
        updateOwnInterestLocked();
        state = passOnInputEndLocked(unused);
        // What it still holds has the time to go that it has after an end (RelayRing); where that
        // cannot be timed, the own channel ends instead. That time begins with the hand-over of the
        // other side's channel.
        sharesRelayLock(*m_peer);
        if (state == HalfClose::Going && !m_inputEndPassedOn && m_peer->m_handedOver &&
            !boundDeliveryLocked(bound, reactor))
            state = HalfClose::CannotPassOn;
    }
    if (state == HalfClose::CannotPassOn)
        return false;
    carryOutEnd(nullptr, bound, reactor);
    if (state == HalfClose::BothEnded)
        finish(true);
    return true;
}

RelaySide::HalfClose RelaySide::passOnInputEndLocked(Common::SmartPtr<IOneShotTimer>& bound)
{
    if (!m_inputEnded || !m_peer)
        return HalfClose::Going;
    sharesRelayLock(*m_peer);
    if (!m_inputEndPassedOn)
    {
        if (!m_ring.isEmpty() || !m_peer->m_handedOver)
            return HalfClose::Going;
        if (!m_peer->m_channel || !m_peer->m_channel->shutdownOutput())
            return HalfClose::CannotPassOn;
        m_inputEndPassedOn = true;
        bound = std::exchange(m_deliveryTimer, nullptr);
        LOG4CXX_DEBUG(m_logger, m_description << " sends no more; the other side's output has ended too");
    }
    return m_peer->m_inputEndPassedOn ? HalfClose::BothEnded : HalfClose::Going;
}

void RelaySide::sharesRelayLock(const RelaySide& other) const
{
    // The owners join only the sides they made with one lock.
    assert(other.m_lock == m_lock);
    (void)other;
}

bool RelaySide::drainLocked(IWriteDataStream* stream)
{
    const bool working = m_ring.drainInto(stream);
    updateInterestLocked();
    return working;
}

void RelaySide::join(RelaySide* other)
{
    Common::SmartPtr<RelaySide> toClose;
    Common::SmartPtr<IOneShotTimer> timer;
    Common::SmartPtr<IReactor> reactor;
    {
        Common::AutoLock guard(m_lock->mutex());
        sharesRelayLock(*other);
        m_peer = other;
        other->m_peer = this;
        // Two plain sockets pass a stream on without copying it.
        if (m_channel && other->m_channel && m_channel->splicesThroughPipes() &&
            other->m_channel->splicesThroughPipes())
        {
            m_ring.allowSplicing();
            other->m_ring.allowSplicing();
        }
        updateInterestLocked();
        // A side that ended while the other was being made ends the relay now.
        if (m_closed)
            toClose = settleEndLocked(timer, reactor);
        else if (other->m_closed)
            toClose = other->settleEndLocked(timer, reactor);
    }
    carryOutEnd(toClose, timer, reactor);
}

void RelaySide::handOver()
{
    Common::SmartPtr<RelaySide> toClose;
    Common::SmartPtr<IOneShotTimer> timer;
    Common::SmartPtr<IReactor> reactor;
    bool endRelay = false;
    {
        Common::AutoLock guard(m_lock->mutex());
        if (m_handedOver)
            return;
        m_handedOver = true;
        RelaySide* const other = m_peer.get();
        if (m_closed || !other)
            return;
        sharesRelayLock(*other);
        other->forwardLocked();
        // An end of the other side waited for the channel to take it.
        if (other->m_closed)
            toClose = other->settleEndLocked(timer, reactor);
        else if (other->m_inputEnded)
        {
            Common::SmartPtr<IOneShotTimer> unused;
            const HalfClose state = other->passOnInputEndLocked(unused);
            endRelay = state != HalfClose::Going ||
                       (!other->m_inputEndPassedOn && !other->boundDeliveryLocked(timer, reactor));
        }
        updateInterestLocked();
        // The channel's handler changes with the hand-over: the reactor asks the new one.
        if (m_channel && m_hasDataToWrite)
            m_channel->notifyInterestChanged();
    }
    carryOutEnd(toClose, timer, reactor);
    if (endRelay)
        finish(true);
}

void RelaySide::finish(bool graceful)
{
    Common::SmartPtr<IChannel> channel;
    Common::SmartPtr<RelaySide> peer;
    Common::SmartPtr<IOneShotTimer> timer;
    {
        Common::AutoLock guard(m_lock->mutex());
        m_closed = true;
        m_ring.forgoDelivery();
        channel = std::exchange(m_channel, nullptr);
        timer = std::exchange(m_deliveryTimer, nullptr);
        peer = detachLocked();
        leaveStoreLocked(true);
    }
    if (timer)
        timer->cancel();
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

void RelaySide::ownChannelEnded(bool closeChannel)
{
    Common::SmartPtr<IChannel> channel;
    Common::SmartPtr<RelaySide> peer;
    Common::SmartPtr<IOneShotTimer> timer;
    Common::SmartPtr<IReactor> reactor;
    {
        Common::AutoLock guard(m_lock->mutex());
        if (m_closed)
            return;
        m_closed = true;
        m_ring.endOwnSide();
        channel = std::exchange(m_channel, nullptr);
        peer = settleEndLocked(timer, reactor);
    }
    if (closeChannel && channel)
        channel->close();
    carryOutEnd(peer, timer, reactor);
}

void RelaySide::abandonDelivery()
{
    {
        Common::AutoLock guard(m_lock->mutex());
        if (!m_deliveryTimer)
            return;
        TRELLON_LOG_THROTTLED(m_logger, log4cxx::Level::getWarn(),
                              "delivering what " << m_description << " held took longer than "
                                                 << RelayRing::kDeliveryMilliseconds << " ms; " << m_ring.size()
                                                 << " bytes are dropped");
    }
    finish(false);
}

Common::SmartPtr<RelaySide> RelaySide::settleEndLocked(Common::SmartPtr<IOneShotTimer>& timer,
                                                       Common::SmartPtr<IReactor>& reactor)
{
    leaveStoreLocked(false);
    if (!m_peer)
    {
        updateOwnInterestLocked();
        return nullptr; // not joined yet: join settles the end
    }
    sharesRelayLock(*m_peer);
    // The other side's channel is not its own yet: its hand-over settles the end, and its owner
    // ends the relay should it never come.
    if (!m_peer->m_handedOver && m_peer->isSideOpenLocked())
    {
        updateInterestLocked();
        return nullptr;
    }
    if (m_ring.owesBytes() && m_peer->isSideOpenLocked() && !m_deliveryTimer && boundDeliveryLocked(timer, reactor))
    {
        LOG4CXX_DEBUG(m_logger, m_description << " ended holding " << m_ring.size()
                                              << " bytes; the other side closes once they are delivered");
        updateInterestLocked();
        return nullptr;
    }
    return detachLocked();
}

bool RelaySide::boundDeliveryLocked(Common::SmartPtr<IOneShotTimer>& timer, Common::SmartPtr<IReactor>& reactor)
{
    try
    {
        reactor = deliveryReactorLocked();
        if (!reactor)
            return false;
        const Common::SmartPtr<RelaySide> self(this);
        m_deliveryTimer = IOneShotTimer::create(RelayRing::kDeliveryMilliseconds, [self] { self->abandonDelivery(); });
        timer = m_deliveryTimer;
        return true;
    }
    catch (const std::exception& e)
    {
        TRELLON_LOG_THROTTLED(m_logger, log4cxx::Level::getWarn(),
                              m_description << " ended holding " << m_ring.size()
                                            << " bytes that cannot be delivered: " << e.what());
    }
    return false;
}

void RelaySide::carryOutEnd(const Common::SmartPtr<RelaySide>& peer, const Common::SmartPtr<IOneShotTimer>& timer,
                            const Common::SmartPtr<IReactor>& reactor)
{
    if (timer)
    {
        try
        {
            timer->start(reactor);
        }
        catch (const std::exception& e)
        {
            LOG4CXX_WARN(m_logger, "the delivery of held bytes cannot be timed (" << e.what() << "); the relay closes");
            finish(false); // ends both sides, whichever of them was delivering
        }
    }
    // The relay ends because one of its channels ended: what the other side has sent still goes.
    if (peer)
        peer->finish(true);
}

Common::SmartPtr<RelaySide> RelaySide::detachLocked()
{
    Common::SmartPtr<RelaySide> peer = std::exchange(m_peer, nullptr);
    updateOwnInterestLocked();
    if (!peer)
        return peer;
    sharesRelayLock(*peer);
    if (peer->m_peer == this)
        peer->m_peer = nullptr;
    peer->updateOwnInterestLocked();
    return peer;
}

void RelaySide::forwardLocked()
{
    if (m_ring.isEmpty() || !m_peer)
        return;
    sharesRelayLock(*m_peer);
    if (!m_peer->m_channel || !m_peer->m_handedOver)
        return;
    if (IWriteDataStream* out = m_peer->m_channel->getWriteDataStream())
        m_ring.drainInto(out);
}

void RelaySide::updateInterestLocked()
{
    updateOwnInterestLocked();
    if (!m_peer)
        return;
    sharesRelayLock(*m_peer);
    m_peer->updateOwnInterestLocked();
}

void RelaySide::updateOwnInterestLocked()
{
    const bool wantsToRead = !m_closed && !m_inputEnded && m_ring.wantsToRead();
    bool hasDataToWrite = false;
    if (m_peer)
    {
        sharesRelayLock(*m_peer);
        hasDataToWrite = !m_peer->m_ring.isEmpty();
    }
    const bool wantsMore = (wantsToRead && !m_wantsToRead) || (hasDataToWrite && !m_hasDataToWrite);
    m_wantsToRead = wantsToRead;
    m_hasDataToWrite = hasDataToWrite;
    // The other side's channel may be served by another reactor, which sleeps until it is told; a
    // channel not handed over yet has another handler to ask.
    if (wantsMore && m_channel && m_handedOver)
        m_channel->notifyInterestChanged();
}

} // namespace net
