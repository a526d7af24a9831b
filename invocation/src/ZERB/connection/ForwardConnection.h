// One side of a forwarding relay: joins two channels byte for byte, decoding
// nothing.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/connection/BaseConnection.h"
#include "net/IChannel.h"
#include "net/IReactor.h"
#include "net/RelaySide.h"

namespace ZERB {

class IConfig;
class IConnectionStore;

// A relay is a pair of net::RelaySide: the master serves the channel of the party
// that asked (it is the side the connection store keeps) and the slave the
// channel to the target. The relay side carries the bytes (rings of
// "ForwardBufferSize" bytes, sent on at once, back-pressure while a ring is full)
// and ends both sides, delivering what an ended channel's side still holds on
// the reactor given here (without one nothing is delivered and both close at
// once). The master leaves its store when the pair ends.
//
// Counted; the two sides hold each other until a close detaches them. Threads:
// the channel-handler operations on the reactor thread; close, isOpen and the
// descriptions on any thread. Lock order: the pair's shared lock, then the
// store's lock (removeConnection is called under it). Nothing thrown by a
// channel reaches the reactor: the relay logs it at ERROR and closes.
class ForwardConnection final : public BaseConnection, public net::RelaySide
{
public:
    // The master, which makes its slave for peerChannel. store (may be null:
    // nothing to leave) is held by the master only; reactor (may be null) times
    // the delivery described above. resource is not kept. Throws
    // InvalidUseException when "ForwardBufferSize" is below 1. REQUIRES: channel,
    // peerChannel and config not null.
    ForwardConnection(IConnectionStore* store, net::IChannel* channel, net::IChannel* peerChannel, const char* resource,
                      IConfig* config, net::IReactor* reactor);
    ~ForwardConnection() override;

    // The other side, referenced for the caller; null once the pair has been
    // detached. The store's factories hand the slave to the target's handshake
    // through it.
    Common::SmartPtr<ForwardConnection> getPeer() const;

    // IConnection
    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    // Throws InternalException "unexpected getCore call on ForwardConnection": a
    // relay has no core.
    ICore* getCore() const override;
    bool isOpen() const override;
    // Closes both sides in order: each peer reads the end of the stream (over TLS a close
    // notification, over WebSocket a close frame), not a reset; what the rings hold is dropped
    // (flush does not apply). Waits for no peer.
    void close(bool flush) override;
    // The relay ends before this side was handed its channel (the answer that would have handed it
    // over never reached its client): the other side closes as in close, and this side's channel is
    // left to the handshake that still holds it, which answers or closes it in its own time. Any
    // thread, as close.
    void endBeforeHandOver();

    // net::IChannelHandler (the rest is net::RelaySide's)
    void onClose() override;
    void onError() override;

private:
    // The slave, made by the master's constructor, with a ring as large as the
    // master's.
    ForwardConnection(SmartLock* lock, const ForwardConnection& master, net::IChannel* channel);

    // net::RelaySide
    void leaveStoreLocked(bool forGood) override REQUIRES(m_lock->mutex());
    Common::SmartPtr<net::IReactor> deliveryReactorLocked() override REQUIRES(m_lock->mutex());

    // The master's only.
    Common::SmartPtr<IConnectionStore> m_store GUARDED_BY(m_lock->mutex());
    const Common::SmartPtr<net::IReactor> m_reactor;
};

} // namespace ZERB
