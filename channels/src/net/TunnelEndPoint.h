// One side of a tunnel: the handler of its channel and the relay buffer of what that channel read.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/ITunnelEndPoint.h"
#include "net/RelaySide.h"

namespace net {

class IWriteDataStream;
class TunnelStore;

// The end point is a RelaySide, which carries the bytes and ends both sides; what it adds is the
// store: it registers under its description (enterStore), leaves the store when it ends, and
// delivers held bytes on the store's reactor. An end point belonging to no store delivers nothing
// when its channel ends. The two end points share one lock (SmartLock, the tunnel lock).
//
// Threads: the IChannelHandler operations run on the reactor thread; close, setChannel, setPeer and
// enterStore on any thread. Locks: the tunnel lock, then the store's lock.
class TunnelEndPoint : public ITunnelEndPoint, public RelaySide
{
public:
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

    // IChannelHandler (the rest is RelaySide's)
    void onClose() override;
    void onError() override;

    // Attaches the channel and builds the description from its URIs; null only drops the channel.
    // An end point that has closed already keeps the texts but not the channel.
    void setChannel(IChannel* channel);
    // Joins the two end points. When either has closed already, its end takes effect now: its held
    // bytes go to the other side first, as after onClose.
    void setPeer(TunnelEndPoint* other);
    // Registers the end point with its store under its description, unless it has closed already;
    // throws what the store's storeTunnel throws.
    void enterStore();

private:
    // RelaySide
    void leaveStoreLocked(bool forGood) override REQUIRES(m_lock->mutex());
    Common::SmartPtr<IReactor> deliveryReactorLocked() override REQUIRES(m_lock->mutex());

    Common::SmartPtr<TunnelStore> m_store GUARDED_BY(m_lock->mutex());
    bool m_registered GUARDED_BY(m_lock->mutex());
};

} // namespace net
