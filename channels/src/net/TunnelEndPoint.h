// One side of a tunnel: the handler of its channel and the relay buffer of what that channel read.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IOneShotTimer.h"
#include "net/ITunnelEndPoint.h"
#include "net/RelayRing.h"

#include <atomic>
#include <string>

namespace net {

class IReactor;
class IReadDataStream;
class IWriteDataStream;
class TunnelStore;

// The two end points of a tunnel share one lock (SmartLock) that guards both: their rings, peers,
// channels and states. An end point fills its ring (RelayRing) only from its own channel; its peer
// empties it straight into the peer's channel. While the ring is full the channel is not read
// (wantsToRead).
//
// Closing either end point closes both. When a channel ends by itself (onClose, onError), the bytes
// its end point already holds are first delivered to the other side, as RelayRing says: the other
// side closes once they are written, or when a one-shot timer of RelayRing::kDeliveryMilliseconds
// fires, whichever comes first, and it closes gracefully, so that what it has sent is not reset
// away.
//
// Threads: the IChannelHandler operations run on the reactor thread; close, setChannel, setPeer and
// enterStore on any thread. hasDataToWrite and wantsToRead take no lock (atomic flags kept current
// under the tunnel lock). Locks: the tunnel lock, then the store's lock; channels, peers and the
// drain timer are closed only after the tunnel lock is released.
class TunnelEndPoint : public ITunnelEndPoint, public IChannelHandler
{
public:
    // The tunnel lock: one per tunnel, referenced by both end points. It holds its mutex rather
    // than deriving from it, so that the library exports no type information of the mutex class.
    class SmartLock : public Common::IRefCnt
    {
    public:
        Common::Lock& mutex() { return m_mutex; }

    private:
        Common::Lock m_mutex;
    };

    // The near end point: references lock, store and channel and describes itself from the channel.
    // REQUIRES: 1 <= bufferSize <= 2147483647 (the store checks it). store may be null: the end
    // point then belongs to no store and hands over no held bytes when its channel ends.
    TunnelEndPoint(SmartLock* lock, TunnelStore* store, IChannel* channel, unsigned long bufferSize);
    // The far end point before its channel exists.
    TunnelEndPoint(SmartLock* lock, TunnelStore* store, unsigned long bufferSize);
    ~TunnelEndPoint() override;

    // ITunnelEndPoint
    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    bool isOpen() const override;
    void close() override;

    // IChannelHandler
    bool hasDataToWrite() override;
    void onRead(IReadDataStream* stream) override;
    void onWrite(IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;
    bool wantsToRead() override;

    Common::SmartPtr<SmartLock> getSmartLock() const;
    // Attaches the channel and builds the description from its URIs; null only drops the channel.
    // An end point that has closed already keeps the texts but not the channel.
    void setChannel(IChannel* channel);
    // Joins the two end points. When either has closed already, its end takes effect now: its held
    // bytes go to the other side first, as after onClose.
    void setPeer(TunnelEndPoint* other);
    // Registers the end point with its store under its description, unless it has closed already;
    // throws what the store's storeTunnel throws.
    void enterStore();
    // Sends the held bytes (one send of the contiguous part) into the peer's channel; false when
    // that channel failed to send. REQUIRES: the tunnel lock.
    bool writeTo(IWriteDataStream* stream);
    // The delivery of held bytes to the other side ran out of time: ends the tunnel. Reactor thread
    // (the drain timer's callback).
    void abandonDrain();

private:
    // close(); graceful: the channels close without dropping what they have sent (closeGracefully),
    // as when the tunnel ends because one of its channels ended by itself.
    void finish(bool graceful);
    // The own channel has ended (onClose), or failed to send and is closed here (closeChannel):
    // the end point ends, and what it holds goes to the other side first.
    void ownChannelEnded(bool closeChannel);

    // Everything below REQUIRES the tunnel lock.
    bool isOpenLocked() const;
    // What an end that has happened means now: nothing while unjoined, a delivery of the held bytes
    // (timer returned, to be started without the lock) or the peer to be closed (returned).
    Common::SmartPtr<TunnelEndPoint> settleEndLocked(Common::SmartPtr<IOneShotTimer>& drainTimer,
                                                     Common::SmartPtr<IReactor>& reactor);
    Common::SmartPtr<TunnelEndPoint> unlinkPeerLocked();
    void leaveStoreLocked();
    // Recomputes the lock-free answers of both end points of the tunnel.
    void updateInterestLocked();
    void updateOwnInterestLocked();
    // Without the lock: starts the delivery that settleEndLocked prepared, closes what it returned.
    void carryOutEnd(const Common::SmartPtr<TunnelEndPoint>& peer, const Common::SmartPtr<IOneShotTimer>& drainTimer,
                     const Common::SmartPtr<IReactor>& reactor);

    const Common::SmartPtr<SmartLock> m_lock;
    Common::SmartPtr<TunnelStore> m_store;
    Common::SmartPtr<TunnelEndPoint> m_peer;
    Common::SmartPtr<IChannel> m_channel;
    std::atomic<bool> m_closed;
    bool m_registered;
    // Holds this end point while it delivers what it held; cancelled when the tunnel closes.
    Common::SmartPtr<IOneShotTimer> m_drainTimer;
    RelayRing m_ring;
    std::atomic<bool> m_hasDataToWrite;
    std::atomic<bool> m_wantsToRead;

    std::string m_localURI;
    std::string m_remoteURI;
    std::string m_description;
};

} // namespace net
