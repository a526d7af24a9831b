// One side of a byte relay: the handler of its channel, the ring of what that channel read, and the
// end of both sides. The tunnel end point and the forwarding relay of the invocation library are
// relay sides.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IOneShotTimer.h"
#include "net/IReactor.h"
#include "net/RelayRing.h"
#include "trellon_export.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace net {

// A relay joins two channels byte for byte, decoding nothing. Each side is the handler of its own
// channel and fills its ring (RelayRing) from it, then sends what it read into the other side's
// channel at once, as far as that socket takes it: a relayed message waits for no reactor pass of
// the other channel's. The other side empties the rest into its own channel when it becomes
// writable. While a ring is full its channel is not read (wantsToRead), so the sending peer is held
// back by the transport and memory stays at the two rings.
//
// A side whose channel is still another handler's (a handshake that has yet to write its answer)
// is made not handed over: nothing is written into that channel, and no end is passed on to it,
// until handOver, so the peer reads that handler's last bytes before the first relayed one. What
// the other side reads meanwhile waits in its ring (a full ring stops its reading), and an end of
// the other side waits too, untimed: the owner ends the relay should the hand-over never come.
//
// Between two plain sockets a stream passes through a pipe instead of memory (RelayRing): the bytes
// are not copied through the process, and every bound above holds alike.
//
// Closing either side closes both channels and takes both sides out of their stores. A local close
// drops what the rings hold. When a channel ends by itself (onClose, onError, or a send that
// failed), what its side already read is owed to the other side, as RelayRing says: that channel
// receives it and then closes gracefully, at the latest RelayRing::kDeliveryMilliseconds later (a
// one-shot timer on the reactor the owner names; without one nothing is delivered and both close
// at once).
//
// Counted; the two sides hold each other until a close detaches them. Threads: the channel-handler
// operations on the reactor thread; the rest on any thread. hasDataToWrite and wantsToRead take no
// lock (atomic answers kept current under the relay lock). onRead sends into the other side's
// channel from its own channel's thread, as any writer of a channel may; the relay lock keeps that
// send apart from the other side's onWrite. Lock order: the relay lock, then the store's lock (the
// owner's leaveStoreLocked runs under it); channels, the peer and the delivery timer are closed
// only after the relay lock is released. Nothing thrown by a channel reaches the reactor: the side
// logs it at ERROR and closes both.
class TRELLON_EXPORT RelaySide : public virtual IChannelHandler
{
public:
    // The relay lock: one per relay, referenced by both sides. It holds its mutex rather than
    // deriving from it, so that the library exports no type information of the mutex class.
    class SmartLock : public Common::IRefCnt
    {
    public:
        Common::Lock& mutex() RETURN_CAPABILITY(m_mutex) { return m_mutex; }

    private:
        Common::Lock m_mutex;
    };

    Common::SmartPtr<SmartLock> getSmartLock() const { return m_lock; }

    // IChannelHandler. onClose and onError are the owner's, which logs them its own way and calls
    // ownChannelEnded(false).
    bool hasDataToWrite() override;
    bool wantsToRead() override;
    void onRead(IReadDataStream* stream) override;
    void onWrite(IWriteDataStream* stream) override;
    // The own channel's peer has ended its sending (a half-close): the side reads no more, and
    // once what it holds has gone to the other side, the other side's channel ends its output
    // (IChannel::shutdownOutput) while bytes go on flowing the other way. Once both directions
    // have ended so, the relay ends, both channels closing gracefully. Where the other side's
    // channel cannot end its output alone, or the relay is not joined yet, the own channel ends
    // instead (false: onClose follows). What the side still holds has the time to go that it has
    // after an end (RelayRing::kDeliveryMilliseconds): past it the relay ends, dropping it.
    bool onInputEnded() override;

    // The own channel now takes the relay's bytes (the handler that held it has written its last):
    // what the other side holds is sent into it at once as far as its socket takes it, and an end
    // of the other side that waited for this takes effect now. Once; any thread that may close the
    // channels (the relay closes them when that end leaves nothing to deliver).
    void handOver();

    // The reactor that drives the side's channel (IChannel::drivenBy); null once the side has
    // closed. Any thread.
    Common::SmartPtr<IReactor> channelDrivenBy() const EXCLUDES(m_lock->mutex());

protected:
    // REQUIRES: lock not null, 1 <= capacity (owners check the configured size). logger receives
    // every line of the side, which names it by description. handedOver false: the side's channel
    // is not its own until handOver (see the class).
    RelaySide(SmartLock* lock, const log4cxx::LoggerPtr& logger, int32_t capacity, bool handedOver = true);
    ~RelaySide() override;

    // What differs between the owners; both are called under the relay lock.
    // Leaves the store that lists the side (once); forGood: the side closes and drops its store,
    // otherwise it keeps what deliveryReactorLocked needs.
    virtual void leaveStoreLocked(bool forGood) REQUIRES(m_lock->mutex()) = 0;
    // The reactor that times a delivery of held bytes; null: nothing is delivered.
    virtual Common::SmartPtr<IReactor> deliveryReactorLocked() REQUIRES(m_lock->mutex()) = 0;

    bool isSideOpen() const EXCLUDES(m_lock->mutex());
    // Fixed when the ring is made: read without the lock.
    int32_t ringCapacity() const NO_THREAD_SAFETY_ANALYSIS { return m_ring.capacity(); }
    // Joins the two sides (both under the one relay lock). When either has ended already, its end
    // takes effect now: its held bytes go to the other side first, as after onClose.
    void join(RelaySide* other);
    // Ends both sides. graceful: the channels close without dropping what they have sent
    // (closeGracefully), as when the relay ends because one of its channels ended.
    void finish(bool graceful);
    // The own channel has ended (onClose), or failed to send and is closed here (closeChannel):
    // the side ends, and what it holds goes to the other side first.
    void ownChannelEnded(bool closeChannel);
    // The delivery of held bytes ran out of time: ends the relay. Reactor thread (the timer's
    // callback).
    void abandonDelivery();

    bool isSideOpenLocked() const REQUIRES(m_lock->mutex()) { return m_channel != nullptr; }
    RelaySide* peerLocked() const REQUIRES(m_lock->mutex()) { return m_peer.get(); }
    // One send of the held parts into stream; false when the stream failed.
    bool drainLocked(IWriteDataStream* stream) REQUIRES(m_lock->mutex());
    // The other side of a relay shares this side's lock: holding one is holding both. Checks that
    // other is of the same relay.
    void sharesRelayLock(const RelaySide& other) const REQUIRES(m_lock->mutex())
        ASSERT_CAPABILITY(other.m_lock->mutex());

    const Common::SmartPtr<SmartLock> m_lock;
    const log4cxx::LoggerPtr m_logger;
    // Written by the owner only while it attaches its channel.
    Common::SmartPtr<IChannel> m_channel GUARDED_BY(m_lock->mutex());
    // Set once, never cleared; read without the lock as a quick exit.
    std::atomic<bool> m_closed;
    // The owner's texts: written under the relay lock (a tunnel's far end point describes itself
    // only when its channel is attached), read under it, or without it once the side is listed.
    std::string m_localURI;
    std::string m_remoteURI;
    std::string m_description;

private:
    // What an end that has happened means now: nothing while unjoined, a delivery of the held bytes
    // (timer returned, to be started without the lock) or the peer to be closed (returned).
    Common::SmartPtr<RelaySide> settleEndLocked(Common::SmartPtr<IOneShotTimer>& timer,
                                                Common::SmartPtr<IReactor>& reactor) REQUIRES(m_lock->mutex());
    // Without the lock: starts the delivery that settleEndLocked prepared, closes what it returned.
    void carryOutEnd(const Common::SmartPtr<RelaySide>& peer, const Common::SmartPtr<IOneShotTimer>& timer,
                     const Common::SmartPtr<IReactor>& reactor) EXCLUDES(m_lock->mutex());
    Common::SmartPtr<RelaySide> detachLocked() REQUIRES(m_lock->mutex());
    // Sends what the own ring holds into the other side's channel at once, as far as its socket
    // takes it; the rest waits for that channel's onWrite, which also meets a send that failed.
    void forwardLocked() REQUIRES(m_lock->mutex());
    // Where relaying a half-close stands, for the caller to act on without the lock.
    enum class HalfClose
    {
        Going,        // bytes still flow one way at least
        BothEnded,    // both directions have ended: the relay ends (finish(true))
        CannotPassOn, // the other side's channel cannot end its output alone
    };
    // The own input has ended and the own ring is empty: the other side's channel ends its output,
    // once; the timer that bounded the delivery of the last bytes is returned, to be cancelled
    // without the lock.
    HalfClose passOnInputEndLocked(Common::SmartPtr<IOneShotTimer>& bound) REQUIRES(m_lock->mutex());
    // Bounds the delivery of what the own ring holds: a timer that ends the relay once
    // RelayRing::kDeliveryMilliseconds have passed, returned with its reactor to be started
    // without the lock. false when nothing can time it (no reactor, or the timer cannot be made).
    bool boundDeliveryLocked(Common::SmartPtr<IOneShotTimer>& timer, Common::SmartPtr<IReactor>& reactor)
        REQUIRES(m_lock->mutex());
    // Recomputes the lock-free answers of both sides.
    void updateInterestLocked() REQUIRES(m_lock->mutex());
    void updateOwnInterestLocked() REQUIRES(m_lock->mutex());

    Common::SmartPtr<RelaySide> m_peer GUARDED_BY(m_lock->mutex());
    // Holds this side while the other side's channel receives what it held.
    Common::SmartPtr<IOneShotTimer> m_deliveryTimer GUARDED_BY(m_lock->mutex());
    RelayRing m_ring GUARDED_BY(m_lock->mutex());
    bool m_inputEnded GUARDED_BY(m_lock->mutex()) = false;       // the own channel's peer sends no more
    bool m_inputEndPassedOn GUARDED_BY(m_lock->mutex()) = false; // the other side's output has ended for it
    bool m_handedOver GUARDED_BY(m_lock->mutex());               // the own channel takes the relay's bytes and ends
    std::atomic<bool> m_hasDataToWrite;
    std::atomic<bool> m_wantsToRead;
};

} // namespace net
