// An established invocation connection over one channel: packets in, packets out.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/connection/BaseConnection.h"
#include "ZERB/connection/HeldCall.h"
#include "ZERB/connection/IPacketConnection.h"
#include "ZERB/connection/IPacketDispatcher.h"
#include "ZERB/connection/IPacketFactory.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace net {
class IChannel;
class IWriteDataStream;
} // namespace net

namespace ZERB {

class ICore;
class IConnectionStore;
class IPacketProtocol;
class IPacketReceiver;

// The packet connection. Made (count 0) by the connection store's factory once a handshake has
// agreed on the packet protocol; the factory stores it, and the handshake installs it as the
// channel's handler (IChannel::setChannelHandler), after which the reactor thread calls its
// IChannelHandler operations. The constructor neither stores nor installs it.
//
// Contract for its users:
// - Incoming bytes are cut into packets by the protocol's receiver on the reactor thread; every
//   complete packet goes, in arrival order and on that thread, once the connection's lock is
//   released, to its packet dispatcher (the core's dispatcher pool) with the connection's packet
//   factory as dispatch context:
//   its header is decoded there, an answer completes its waiting call there, a call is offered to
//   the reactor (run on this thread after the reactor's cycle, with another reactor thread taking
//   the loop if it runs long) or queued for a dispatcher thread. onRead never runs a servant.
// - What it has handed on and not yet run is bounded: once the calls read and not yet run (or
//   dropped) cost heldBytesLimit bytes or are heldCallsLimit calls, the connection stops reading
//   (wantsToRead), so the peer's own TCP window holds what it sends next, and it reads again when
//   they hold less than half of both. Answers to this side's calls wait behind that read like
//   everything else: a two-way call to a peer that floods calls ends at its time-out at worst.
// - enqueue (any thread) writes a packet at once on the calling thread when nothing is queued, and
//   otherwise queues it for the reactor thread; packets go out whole, one after another, in the
//   order they were handed over.
// - Both bounds count what a packet costs in memory (packetCost), not its length on the wire: a
//   peer that sends or is owed many small packets meets them as soon as one that sends few large.
// - What is queued and not yet written is bounded: with queueLimit bytes or more queued, enqueue
//   waits for room up to the call's time-out, and when that passes without room the connection is
//   closed from this side (the peer has read nothing for that long) and the packet is destroyed.
//   Room goes to the waiting threads in the order they began to wait: a thread that finds others
//   waiting waits behind them, and the room the peer's reads free goes to the first.
//   A thread that runs a reactor's loop never waits: it is what writes, so its packet is queued
//   beyond the bound. A close wakes every waiting thread, whose packet is then destroyed. So the
//   queue holds less than queueLimit bytes plus one packet, plus what loop threads queue (nothing
//   on the call road: calls run after their thread has left the loop).
// - A close from this side (close) abandons the two-way calls still waiting on the connection
//   (error -3 "abandoned"); a close by the peer (onClose, onError) leaves them to their time-out.
// - Nothing thrown by the protocol or the dispatcher reaches the reactor thread: a packet that
//   cannot be read or written is logged at ERROR, destroyed, and the connection is closed from this
//   side, since its byte stream can no longer be trusted.
// - After either close the connection holds no channel, store, receiver, factory or dispatcher, isOpen
//   is false, getPacketFactory throws and enqueue destroys what it is given.
//
// Lock order: the connection lock, then the packet factory's lock, then a call's completion
// handler lock; also before the store's lock (onClose). Packets are dispatched (the dispatch
// queue's locks) without the connection lock. close calls the channel and removeConnection only after
// releasing the lock.
class Connection : public BaseConnection, public IPacketConnection, public ICallHolder
{
public:
    // core and store may be null (a connection without a store is removed from nothing). The
    // dispatcher makes the connection's packet factory and takes the packets it reads. resource,
    // when not null, is appended to both URIs. REQUIRES: channel, protocol and dispatcher not null;
    // the protocol's createPacketReceiver does not throw (its receiver and the packet factory hold
    // this connection before construction ends).
    Connection(ICore* core, IConnectionStore* store, bool passive, net::IChannel* channel, IPacketProtocol* protocol,
               IPacketDispatcher* dispatcher, const char* resource);
    ~Connection() override;

    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    ICore* getCore() const override;
    bool isOpen() const override;
    // The channel while the connection is open; null after either close. Any thread.
    Common::SmartPtr<net::IChannel> channel() const;
    void close(bool flush) override;

    // The most bytes of packets that may be queued before enqueue waits: the largest JSON packet.
    static constexpr std::size_t queueLimit = std::size_t(64) << 20;
    // The most bytes, and the most calls, that may be read and not yet run before reading stops.
    static constexpr std::size_t heldBytesLimit = std::size_t(16) << 20;
    static constexpr std::size_t heldCallsLimit = 1024;
    // What a packet costs beyond the memory its wire form holds (IPacket::heldBytes): the packet
    // object with the allocations every packet makes, and its place in a queue, as the heap hands
    // them out. Measured over 2,000 packets of 8 and of 4,096 bytes of text: JSON 1,207 bytes to
    // send and 1,054 received, binary 847, plus 24 for the queue's slot; rounded up.
    static constexpr std::size_t packetOverhead = 1280;
    // What the packet, finished, costs in memory while a queue of the connection holds it.
    static std::size_t packetCost(const IPacket& packet);

    // Takes the packet over, also when it throws. Any thread. Waits for room up to the core's
    // "InvocationTimeout" (one-way calls and answers).
    void enqueue(PacketPtr packet) override;
    // The same, waiting for room up to timeoutMs (the caller's time-out of a two-way call); 0 or
    // less means the core's "InvocationTimeout". Throws what the packet's finish throws, before
    // anything of it is queued.
    void enqueue(PacketPtr packet, int timeoutMs);
    // The connection's packet factory, referenced for the caller (a concurrent close drops the
    // connection's own reference). Throws TimeOutException "Connection to remote object has been
    // terminated" (logged) once the connection has closed.
    Common::SmartPtr<IPacketFactory> getPacketFactory() const;
    // True on the accepting side, false on the connecting side.
    bool isPassive() const { return m_passive; }

    // The reactor thread's side; see net::IChannelHandler.
    bool hasDataToWrite() override;
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;
    // False while the calls read and not yet run hold too much (see above). Takes no lock.
    bool wantsToRead() override;

    // A call read from this connection has run or been dropped; see ICallHolder.
    void releaseCall(std::size_t bytes) noexcept override;

#ifdef VELMO_UNIT_TESTS
    // Lets a test fill the queue without 64 MiB.
    void setQueueLimitForTesting(std::size_t bytes);
    // The bytes queued and not yet written out whole.
    std::size_t queuedBytesForTesting() const;
    // The threads waiting for room.
    std::size_t roomWaitersForTesting() const;
    // Lets a test stop reading without 16 MiB or 1,024 calls.
    void setHeldLimitsForTesting(std::size_t bytes, std::size_t calls);
    // The calls read and not yet run, and their packet bytes.
    std::size_t heldCallsForTesting() const;
    std::size_t heldBytesForTesting() const;
#endif

private:
    // A packet waiting to be written, with the length of its wire form.
    struct Queued
    {
        PacketPtr packet;
        std::size_t size;
    };

    // A thread in waitForRoom, woken alone when its turn has come or the connection closes.
    struct RoomWaiter
    {
        explicit RoomWaiter(Common::LockImpl* lock) : turn(lock) {}
        Common::ConditionVariable turn;
    };

    // Waits in line until this thread is the first waiter and queued bytes are below the limit, or
    // the connection closes (true), or until timeoutMs has passed without either (false), leaving
    // the line either way; a timeoutMs of 0 or less becomes the core's "InvocationTimeout" first.
    // The caller then calls passRoomOn once it has queued its packet (or given up). REQUIRES
    // m_lock, which it releases while it waits and while it reads the core's time-out.
    bool waitForRoom(int& timeoutMs) REQUIRES(m_lock);
    // Wakes the first waiter when there is room for it. REQUIRES m_lock.
    void passRoomOn() REQUIRES(m_lock);
    // Wakes every waiter (the connection has closed). REQUIRES m_lock.
    void wakeRoomWaiters() REQUIRES(m_lock);
    // The core's "InvocationTimeout", read outside the connection lock: the core's own lock is
    // not ordered after it.
    static int invocationTimeoutOf(IPacketFactory* factory);
    // Destroys what outQueue holds, logging the WARN line when it held anything. REQUIRES m_lock.
    void clearPacketQueue() REQUIRES(m_lock);
    // Drops the channel, store, receiver, factory and dispatcher, and a packet half received.
    // REQUIRES m_lock.
    void dropReferences() REQUIRES(m_lock);
    // Counts a packet of bytes bytes that onRead hands on, stopping the reading at the bound; the
    // count goes with the packet and comes back through releaseCall. Reactor thread, without m_lock.
    HeldCall holdCall(std::size_t bytes);
    // The one place that tells the channel that wantsToRead has changed outside a callback of
    // this connection, so that the reactor asks again (and reads again) at once. Without m_lock.
    void readInterestChanged();

    // Set by the constructor, dropped together by a close (dropReferences); so read under m_lock,
    // and copied out of it (onRead, close) for use without it.
    Common::SmartPtr<IConnectionStore> m_store GUARDED_BY(m_lock);
    Common::SmartPtr<net::IChannel> m_channel GUARDED_BY(m_lock);
    // Borrowed from m_channel. The pointer is set once, by the constructor, before the connection
    // is published; what is written through it is written under m_lock (enqueue).
    net::IWriteDataStream* m_writeStream;
    Common::SmartPtr<IPacketDispatcher> m_dispatcher GUARDED_BY(m_lock);
    Common::SmartPtr<IPacketFactory> m_packetFactory GUARDED_BY(m_lock);
    Common::SmartPtr<IPacketReceiver> m_packetReceiver GUARDED_BY(m_lock);
    // Set by the constructor, before the connection is published, and never changed: read
    // without a lock.
    const bool m_passive;
    std::string m_localUri;
    std::string m_remoteUri;
    std::string m_description;
    PacketPtr m_inPacket GUARDED_BY(m_lock); // the packet being received, null between packets
    // The packets one onRead has cut, until it hands them on; used by onRead alone (one at a time).
    std::vector<PacketPtr> m_readPackets;
    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_drained;
    // The threads waiting for room, in the order they began to wait; each on its own stack.
    std::deque<RoomWaiter*> m_roomWaiters GUARDED_BY(m_lock);
    // Set once, never cleared; read without the lock as a first test.
    std::atomic<bool> m_closed;
    std::deque<Queued> m_outQueue GUARDED_BY(m_lock);
    // The sum of the sizes in m_outQueue; the head counts whole until it has gone out whole.
    std::size_t m_queuedBytes GUARDED_BY(m_lock);
    std::size_t m_queueLimit GUARDED_BY(m_lock);
    // Mirrors !m_outQueue.empty() for hasDataToWrite, which must not take m_lock.
    std::atomic<bool> m_hasQueued;
    // The calls handed on and not yet run: counted on the reactor thread, given back on whichever
    // thread ran them. A lock of its own (taken under no other) decides each stop and restart.
    mutable Common::LockImpl m_heldLock;
    std::size_t m_heldBytes GUARDED_BY(m_heldLock);
    std::size_t m_heldCalls GUARDED_BY(m_heldLock);
    std::size_t m_heldBytesLimit GUARDED_BY(m_heldLock);
    std::size_t m_heldCallsLimit GUARDED_BY(m_heldLock);
    // Set while reading has stopped; read without a lock by wantsToRead.
    std::atomic<bool> m_readPaused;
};

} // namespace ZERB
