#include "ZERB/connection/Connection.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "Common/Time.h"
#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IPacketReceiver.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/connection/IConnectionStore.h"
#include "net/IChannel.h"
#include "net/IReactor.h"
#include "net/LogThrottle.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.Connection")

const char* trueOrFalse(bool value)
{
    return value ? "True" : "False";
}

// Without a core or its configuration, as a remote reference has it.
const int kDefaultInvocationTimeout = 5000;

} // namespace

Connection::Connection(ICore* core, IConnectionStore* store, bool passive, net::IChannel* channel,
                       IPacketProtocol* protocol, IPacketDispatcher* dispatcher, const char* resource)
    : m_store(store),
      m_channel(channel),
      m_writeStream(nullptr),
      m_dispatcher(dispatcher),
      m_passive(passive),
      m_drained(&m_lock),
      m_closed(false),
      m_queuedBytes(0),
      m_queueLimit(queueLimit),
      m_hasQueued(false),
      m_heldBytes(0),
      m_heldCalls(0),
      m_heldBytesLimit(heldBytesLimit),
      m_heldCallsLimit(heldCallsLimit),
      m_readPaused(false)
{
    LOG4CXX_TRACE(logger(), "ctor(" << trueOrFalse(passive) << ")");
    m_remoteUri = channel->getRemoteURI();
    m_localUri = channel->getLocalURI();
    if (resource)
    {
        m_remoteUri += resource;
        m_localUri += resource;
    }
    // An accepted connection's resource is its peer's text.
    m_description = std::string("{") + (passive ? "Passive" : "Active") + ", " + protocol->getName() + ", " +
                    Common::Redaction::escapeClientUriForLog(m_localUri) + " <-> " +
                    Common::Redaction::escapeClientUriForLog(m_remoteUri) + "}";
    m_packetFactory = dispatcher->createPacketFactory(core, this, protocol);
    m_packetReceiver = protocol->createPacketReceiver(this);
    m_writeStream = channel->getWriteDataStream();
}

Connection::~Connection()
{
    Common::AutoLock guard(m_lock);
    clearPacketQueue();
    dropReferences();
}

const char* Connection::getLocalURI() const
{
    return m_localUri.c_str();
}

const char* Connection::getRemoteURI() const
{
    return m_remoteUri.c_str();
}

const char* Connection::ToString() const
{
    return m_description.c_str();
}

ICore* Connection::getCore() const
{
    Common::AutoLock guard(m_lock);
    return m_packetFactory ? m_packetFactory->getCore() : nullptr;
}

bool Connection::isOpen() const
{
    Common::AutoLock guard(m_lock);
    return m_channel;
}

Common::SmartPtr<net::IChannel> Connection::channel() const
{
    Common::AutoLock guard(m_lock);
    return m_channel;
}

Common::SmartPtr<IPacketFactory> Connection::getPacketFactory() const
{
    Common::SmartPtr<IPacketFactory> factory;
    {
        Common::AutoLock guard(m_lock);
        factory = m_packetFactory;
    }
    if (!factory)
        throw TimeOutException("Connection to remote object has been terminated", true);
    return factory;
}

void Connection::enqueue(PacketPtr packet)
{
    enqueue(std::move(packet), 0);
}

void Connection::enqueue(PacketPtr packet, int timeoutMs)
{
    if (!packet || m_closed)
        return;
    // Made on the handing thread, outside the lock: what it costs counts against the bound.
    packet->finish();
    const std::size_t size = packetCost(*packet);
    {
        Common::AutoLock guard(m_lock);
        if (m_closed)
            return;
        // A loop thread is the one that writes: waiting there would wait for itself. Room that
        // others wait for is theirs first.
        const bool room = (m_roomWaiters.empty() && m_queuedBytes < m_queueLimit) ||
                          net::IReactor::onLoopThreadOf(m_channel) || waitForRoom(timeoutMs);
        if (m_closed)
            return;
        if (room)
        {
            // Written whole at once, or queued (begun and left at the head, the reactor finishes it
            // in onWrite); either way what room is left goes on to the next waiter.
            if (!m_outQueue.empty() || !packet->commit(m_writeStream))
            {
                m_outQueue.push_back(Queued{std::move(packet), size});
                m_queuedBytes += size;
                m_hasQueued = true;
            }
            passRoomOn();
            return;
        }
        passRoomOn();
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getError(),
                              "enqueue[" << m_description << "]: the peer has taken no room for " << timeoutMs
                                         << " ms with " << m_queuedBytes << " bytes queued, closing the connection");
    }
    packet.reset();
    close(false);
}

bool Connection::waitForRoom(int& timeoutMs)
{
    // In line before the lock is let go for anything, so that no thread that comes later can take
    // the room meanwhile: while this thread is in line, room goes to no one behind it.
    RoomWaiter self(&m_lock);
    m_roomWaiters.push_back(&self);
    if (timeoutMs <= 0)
    {
        Common::SmartPtr<IPacketFactory> factory = m_packetFactory;
        Common::AutoUnlock unlock(m_lock);
        timeoutMs = invocationTimeoutOf(factory.get());
        // The last reference to the factory, if this is it, goes without the lock.
        factory = nullptr;
    }
    const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(timeoutMs) * 1000;
    // A servant's thread may hold its reactor's loop: the room comes from what that loop writes.
    net::IReactor::handOverBeforeBlocking();
    const auto myTurn = [&]() REQUIRES(m_lock) {
        return m_closed || (m_roomWaiters.front() == &self && m_queuedBytes < m_queueLimit);
    };
    // Woken alone, by whoever frees room while this thread is first, so no later thread takes it.
    while (!myTurn() && !self.turn.WaitForTimeout(deadline))
    {
    }
    const bool room = myTurn();
    m_roomWaiters.erase(std::find(m_roomWaiters.begin(), m_roomWaiters.end(), &self));
    return room;
}

void Connection::passRoomOn()
{
    if (!m_roomWaiters.empty() && m_queuedBytes < m_queueLimit)
        m_roomWaiters.front()->turn.Signal();
}

void Connection::wakeRoomWaiters()
{
    for (RoomWaiter* waiter : m_roomWaiters)
        waiter->turn.Signal();
}

std::size_t Connection::packetCost(const IPacket& packet)
{
    return packet.heldBytes() + packetOverhead;
}

int Connection::invocationTimeoutOf(IPacketFactory* factory)
{
    try
    {
        if (ICore* core = factory ? factory->getCore() : nullptr)
        {
            if (const IConfig* config = core->getConfig())
                return config->getInvocationTimeout();
        }
    }
    catch (...)
    {
        // A core that has been shut down has no configuration any more.
    }
    return kDefaultInvocationTimeout;
}

#ifdef VELMO_UNIT_TESTS
void Connection::setQueueLimitForTesting(std::size_t bytes)
{
    Common::AutoLock guard(m_lock);
    m_queueLimit = bytes;
    passRoomOn();
}

std::size_t Connection::roomWaitersForTesting() const
{
    Common::AutoLock guard(m_lock);
    return m_roomWaiters.size();
}

std::size_t Connection::queuedBytesForTesting() const
{
    Common::AutoLock guard(m_lock);
    return m_queuedBytes;
}

void Connection::setHeldLimitsForTesting(std::size_t bytes, std::size_t calls)
{
    Common::AutoLock guard(m_heldLock);
    m_heldBytesLimit = bytes;
    m_heldCallsLimit = calls;
}

std::size_t Connection::heldCallsForTesting() const
{
    Common::AutoLock guard(m_heldLock);
    return m_heldCalls;
}

std::size_t Connection::heldBytesForTesting() const
{
    Common::AutoLock guard(m_heldLock);
    return m_heldBytes;
}
#endif

bool Connection::wantsToRead()
{
    return !m_readPaused;
}

HeldCall Connection::holdCall(std::size_t bytes)
{
    bool paused = false;
    std::size_t calls = 0;
    {
        Common::AutoLock guard(m_heldLock);
        m_heldBytes += bytes;
        calls = ++m_heldCalls;
        if (!m_readPaused && (m_heldBytes >= m_heldBytesLimit || m_heldCalls >= m_heldCallsLimit))
            m_readPaused = paused = true;
    }
    if (paused)
    {
        LOG4CXX_DEBUG(logger(),
                      "onRead[" << m_description << "]: stops reading with " << calls << " calls not yet run");
        readInterestChanged();
    }
    return HeldCall(this, bytes);
}

void Connection::releaseCall(std::size_t bytes) noexcept
{
    bool resumed = false;
    {
        Common::AutoLock guard(m_heldLock);
        m_heldBytes -= bytes;
        --m_heldCalls;
        // Half the bound, so that a peer that keeps sending is read in runs, not call by call.
        if (m_readPaused && m_heldBytes < m_heldBytesLimit / 2 && m_heldCalls < m_heldCallsLimit / 2)
        {
            m_readPaused = false;
            resumed = true;
        }
    }
    if (resumed)
        readInterestChanged();
}

void Connection::readInterestChanged()
{
    Common::AutoLock guard(m_lock);
    // Takes no lock a channel callback takes; a closed connection reads nothing any more anyway.
    if (m_channel)
        m_channel->notifyInterestChanged();
}

bool Connection::hasDataToWrite()
{
    return m_hasQueued;
}

void Connection::onWrite(net::IWriteDataStream* stream)
{
    LOG4CXX_TRACE(logger(), "onWrite[" << m_description << "](" << static_cast<const void*>(stream) << ")");
    bool broken = false;
    {
        Common::AutoLock guard(m_lock);
        if (m_outQueue.empty())
            return;
        try
        {
            if (!m_outQueue.front().packet->commit(stream))
                return;
        }
        catch (...)
        {
            // The stream may now hold part of a packet: nothing after it could be read by the peer.
            Common::logCaughtException(logger(), "onWrite[" + m_description + "]");
            broken = true;
        }
        const bool wasFull = m_queuedBytes >= m_queueLimit;
        m_queuedBytes -= m_outQueue.front().size;
        m_outQueue.pop_front();
        m_hasQueued = !m_outQueue.empty();
        if (wasFull && m_queuedBytes < m_queueLimit)
            passRoomOn();
        if (m_closed && m_outQueue.empty())
            m_drained.Signal();
    }
    if (broken)
        close(false);
}

void Connection::onRead(net::IReadDataStream* stream)
{
    LOG4CXX_TRACE(logger(), "onRead[" << m_description << "](" << static_cast<const void*>(stream) << ")");
    bool broken = false;
    Common::SmartPtr<IPacketDispatcher> dispatcher;
    Common::SmartPtr<IPacketFactory> factory;
    {
        Common::AutoLock guard(m_lock);
        if (m_closed)
            return;
        dispatcher = m_dispatcher;
        factory = m_packetFactory;
        try
        {
            bool ok = m_packetReceiver->receiveData(stream, PacketSlot(m_inPacket));
            while (ok)
            {
                m_readPackets.push_back(std::move(m_inPacket));
                ok = m_packetReceiver->receiveNextPacket(PacketSlot(m_inPacket));
            }
        }
        catch (...)
        {
            // The receiver's place in the byte stream is lost: nothing after this can be trusted.
            Common::logCaughtException(logger(), "onRead[" + m_description + "]");
            broken = true;
        }
    }
    // Handed on without the lock: an answer wakes its caller, whose next call then finds the
    // connection free instead of sleeping until this thread lets go of it.
    try
    {
        // Each is counted until it has run, or at once given back when it was no call: its cost
        // was fixed when it was cut out.
        for (PacketPtr& packet : m_readPackets)
        {
            packet->finish();
            const std::size_t cost = packetCost(*packet);
            dispatcher->dispatch(std::move(packet), factory.get(), holdCall(cost));
        }
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "onRead[" + m_description + "]");
        broken = true;
    }
    m_readPackets.clear();
    if (broken)
        close(false);
}

void Connection::close(bool flush)
{
    LOG4CXX_TRACE(logger(), "close[" << m_description << "](" << trueOrFalse(flush) << " )");
    Common::SmartPtr<net::IChannel> channel;
    Common::SmartPtr<IConnectionStore> store;
    // Dropping the factory and the receiver drops their references to this connection.
    const Common::SmartPtr<Connection> self(this);
    {
        Common::AutoLock guard(m_lock);
        channel = m_channel;
        store = m_store;
        if (!m_closed)
        {
            m_closed = true;
            wakeRoomWaiters();
            if (flush && !m_outQueue.empty())
            {
                const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromSeconds(1);
                while (!m_outQueue.empty())
                {
                    if (m_drained.WaitForTimeout(deadline))
                        break;
                }
            }
            clearPacketQueue();
            if (m_packetFactory)
                m_packetFactory->clearCompletionHandlers();
            dropReferences();
        }
        else if (!channel)
        {
            return;
        }
        // Otherwise another thread's close(true) is still draining: close the channel and leave the
        // store now, as that close will once its second has passed.
    }
    try
    {
        if (channel)
            channel->close();
        if (store)
            store->removeConnection(this);
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "close[" + m_description + "]");
    }
}

void Connection::onClose()
{
    LOG4CXX_INFO(logger(), "onClose[" << m_description << "]");
    if (m_closed)
        return;
    const Common::SmartPtr<Connection> self(this);
    Common::AutoLock guard(m_lock);
    if (m_closed)
        return;
    m_closed = true;
    wakeRoomWaiters();
    if (m_store)
    {
        try
        {
            m_store->removeConnection(this);
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "onClose[" + m_description + "]");
        }
    }
    // Calls still waiting are not told: they end with their own time-out.
    clearPacketQueue();
    dropReferences();
}

void Connection::onError()
{
    LOG4CXX_TRACE(logger(), "onError[" << m_description << "]");
    onClose();
}

void Connection::clearPacketQueue()
{
    if (!m_outQueue.empty())
    {
        TRELLON_LOG_THROTTLED(logger(), log4cxx::Level::getWarn(),
                              "clearPacketQueue[" << m_description << "]: discarding " << m_outQueue.size()
                                                  << " packets that are still left in queue");
    }
    m_outQueue.clear();
    m_queuedBytes = 0;
    m_hasQueued = false;
}

void Connection::dropReferences()
{
    m_inPacket.reset();
    m_channel = nullptr;
    m_store = nullptr;
    m_packetReceiver = nullptr;
    m_packetFactory = nullptr;
    m_dispatcher = nullptr;
}

} // namespace ZERB
