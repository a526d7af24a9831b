// An established invocation connection over one channel: packets in, packets out.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/BaseConnection.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketConnection.h"

#include <atomic>
#include <deque>
#include <string>

namespace net {
class IChannel;
class IWriteDataStream;
} // namespace net

namespace ZERB {

class DispatcherPool;
class ICore;
class IConnectionStore;
class IPacketProtocol;
class IPacketReceiver;
class PacketFactory;

// The packet connection. Made (count 0) by the connection store's factory once a handshake has
// agreed on the packet protocol; the factory stores it, and the handshake installs it as the
// channel's handler (IChannel::setChannelHandler), after which the reactor thread calls its
// IChannelHandler operations. The constructor neither stores nor installs it.
//
// Contract for its users:
// - Incoming bytes are cut into packets by the protocol's receiver on the reactor thread; every
//   complete packet goes, in arrival order and on that thread, to the dispatcher pool with the
//   connection's packet factory as dispatch context: its header is decoded there, an answer
//   completes its waiting call there, a call is offered to the reactor (run on this thread once it
//   has handed the reactor's loop on) or queued for a dispatcher thread. onRead never runs a
//   servant.
// - enqueue (any thread) writes a packet at once on the calling thread when nothing is queued, and
//   otherwise queues it for the reactor thread; packets go out whole, one after another, in the
//   order they were handed over.
// - A close from this side (close) abandons the two-way calls still waiting on the connection
//   (error -3 "abandoned"); a close by the peer (onClose, onError) leaves them to their time-out.
// - Nothing thrown by the protocol or the dispatcher reaches the reactor thread: a packet that
//   cannot be read or written is logged at ERROR, destroyed, and the connection is closed from this
//   side, since its byte stream can no longer be trusted.
// - After either close the connection holds no channel, store, receiver, factory or pool, isOpen
//   is false, getPacketFactory throws and enqueue destroys what it is given.
//
// Lock order: the connection lock, then the packet factory's lock, then a call's completion
// handler lock; also before the store's lock (onClose) and the dispatcher pool's queue locks
// (onRead). close calls the channel and removeConnection only after releasing the lock.
class Connection : public BaseConnection, public IPacketConnection
{
public:
    // core, store and pool may be null (a connection without a store is removed from nothing;
    // without a pool incoming packets are destroyed). resource, when not null, is appended to both
    // URIs. REQUIRES: channel and protocol not null; the protocol's createPacketReceiver does not
    // throw (its receiver and the packet factory hold this connection before construction ends).
    Connection(ICore* core, IConnectionStore* store, bool passive, net::IChannel* channel, IPacketProtocol* protocol,
               DispatcherPool* pool, const char* resource);
    ~Connection() override;

    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    ICore* getCore() const override;
    bool isOpen() const override;
    void close(bool flush) override;

    // Takes the packet over, also when it throws. Any thread.
    void enqueue(PacketPtr packet) override;
    // The connection's packet factory, referenced for the caller (a concurrent close drops the
    // connection's own reference). Throws TimeOutException "Connection to remote object has been
    // terminated" (logged) once the connection has closed.
    Common::SmartPtr<PacketFactory> getPacketFactory() const;
    // True on the accepting side, false on the connecting side.
    bool isPassive() const { return m_passive; }

    // The reactor thread's side; see net::IChannelHandler.
    bool hasDataToWrite() override;
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;

private:
    // Destroys what outQueue holds, logging the WARN line when it held anything. REQUIRES m_lock.
    void clearPacketQueue() REQUIRES(m_lock);
    // Drops the channel, store, receiver, factory and pool, and a packet half received.
    // REQUIRES m_lock.
    void dropReferences() REQUIRES(m_lock);

    Common::SmartPtr<IConnectionStore> m_store;
    Common::SmartPtr<net::IChannel> m_channel;
    net::IWriteDataStream* m_writeStream; // borrowed from m_channel
    Common::SmartPtr<DispatcherPool> m_pool;
    Common::SmartPtr<PacketFactory> m_packetFactory;
    Common::SmartPtr<IPacketReceiver> m_packetReceiver;
    const bool m_passive;
    std::string m_localUri;
    std::string m_remoteUri;
    std::string m_description;
    PacketPtr m_inPacket; // the packet being received, null between packets
    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_drained;
    // Set once, never cleared; read without the lock as a first test.
    std::atomic<bool> m_closed;
    std::deque<PacketPtr> m_outQueue GUARDED_BY(m_lock);
    // Mirrors !m_outQueue.empty() for hasDataToWrite, which must not take m_lock.
    std::atomic<bool> m_hasQueued;
};

} // namespace ZERB
