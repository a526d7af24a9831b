// One side of a forwarding relay: joins two channels byte for byte, decoding
// nothing.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/BaseConnection.h"
#include "net/IChannel.h"
#include "net/IOneShotTimer.h"
#include "net/IReactor.h"
#include "net/RelayRing.h"

#include <atomic>
#include <string>

namespace ZERB {

class IConfig;
class IConnectionStore;

// A relay is a pair: the master serves the channel of the party that asked (it
// is the side the connection store keeps) and the slave the channel to the
// target. Each side is the handler of its own channel and fills its ring
// (net::RelayRing, "ForwardBufferSize" bytes) from it, then sends what it read
// into the other side's channel at once, as far as that socket takes it: a
// relayed call then waits for no reactor cycle of the other channel's. The other
// side empties the rest into its own channel when it becomes writable. While a
// ring is full its channel is not read, so the sending party is held back by the
// transport.
//
// Closing either side (close, or the end of either channel) closes both
// channels and takes the master out of its store. A local close drops what the
// rings hold. When a channel ends by itself, what its side already read is owed
// to the other side: that channel receives it and then closes gracefully, at
// the latest net::RelayRing::kDeliveryMilliseconds later (a one-shot timer on
// the store's reactor; without a reactor nothing is delivered and both close at
// once).
//
// Counted; the two sides hold each other until a close detaches them. Threads:
// the channel-handler operations on the reactor thread; close, isOpen and the
// descriptions on any thread; hasDataToWrite and wantsToRead take no lock
// (atomic answers kept current under the pair's lock). onRead sends into the
// other side's channel from its own channel's thread, as any writer of a
// channel may; the pair's lock keeps that send apart from the other side's
// onWrite. Lock order: the pair's
// shared lock, then the store's lock (removeConnection is called under it);
// channels, the peer and the delivery timer are closed only after the shared
// lock is released. Nothing thrown by a channel reaches the reactor: the relay
// logs it at ERROR and closes.
class ForwardConnection final : public BaseConnection
{
public:
    // The pair's one lock, referenced by both sides.
    class SmartLock : public Common::IRefCnt
    {
    public:
        Common::Lock& mutex() { return m_mutex; }

    private:
        Common::Lock m_mutex;
    };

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
    // Closes both sides; flush does not apply (what the rings hold is dropped).
    void close(bool flush) override;

    // net::IChannelHandler
    bool hasDataToWrite() override;
    bool wantsToRead() override;
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;

private:
    // The slave, made by the master's constructor, with a ring as large as the
    // master's.
    ForwardConnection(SmartLock* lock, ForwardConnection* master, net::IChannel* channel);

    // Ends both sides. graceful: the channels close without dropping what they
    // have sent, as when the pair ends because one of its channels ended.
    void finish(bool graceful);
    // The own channel has ended (onClose), or failed to send and is closed here
    // (closeChannel).
    void ownChannelEnded(bool closeChannel);
    // The delivery of held bytes ran out of time. Reactor thread (the timer's
    // callback).
    void abandonDelivery();

    // Everything below REQUIRES the shared lock.
    Common::SmartPtr<ForwardConnection> detachLocked();
    // Sends what the own ring holds into the other side's channel at once, as far as its socket
    // takes it; the rest waits for that channel's onWrite, which also meets a send that failed.
    void forwardLocked();
    void leaveStoreLocked();
    void updateInterestLocked();
    void updateOwnInterestLocked();

    const Common::SmartPtr<SmartLock> m_lock;
    Common::SmartPtr<IConnectionStore> m_store;
    Common::SmartPtr<ForwardConnection> m_peer;
    Common::SmartPtr<net::IChannel> m_channel;
    const Common::SmartPtr<net::IReactor> m_reactor;
    std::atomic<bool> m_closed;
    // Holds this side while the other side's channel receives what it held.
    Common::SmartPtr<net::IOneShotTimer> m_deliveryTimer;
    net::RelayRing m_ring;
    std::atomic<bool> m_hasDataToWrite;
    std::atomic<bool> m_wantsToRead;
    std::string m_localUri;
    std::string m_remoteUri;
    std::string m_description;
};

} // namespace ZERB
