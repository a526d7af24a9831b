// What both WebSocket channel classes keep alike on their receiving side: the payloads received but
// not yet read, their delivery to the handler, and the buffer one read from below goes into.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "Common/ThreadSafety.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace websocket {

// The payloads of received binary messages, handed out by take as one byte stream in arrival
// order. Its lock is a leaf, so the protocol library may push under the channel's lock while the
// handler takes on the reactor thread. Any thread.
//
// Reading from below stops while the handler does not want to read or the queue holds a read's
// worth of bytes (mayReadMore): what a peer sends to a handler that does not take it stays in the
// peer's connection, as on a plain socket.
class PayloadQueue
{
public:
    // bound: the bytes beyond which mayReadMore says no (at least 1).
    explicit PayloadQueue(size_t bound);

    // Appends one payload; an empty one is dropped.
    void push(std::string&& payload);
    // Up to size bytes into buffer; 0 when none is queued.
    int take(int size, void* buffer);
    size_t size() const { return m_size.load(); }
    // Whether the queue holds its bound: nothing more is read from below until the handler takes.
    bool full() const;

    // Whether the channel may read more from below for handler (null: none set yet). Asked under
    // the reactor's lock: takes no lock and only asks handler's wantsToRead.
    bool mayReadMore(net::IChannelHandler* handler) const;

    // Offers the queued bytes to handler through stream while it takes some and keepGoing() holds.
    // A handler that takes nothing is not offered them again at once: the next event does. Returns
    // whether keepGoing() refused bytes that remain, which the caller offers again once the handler
    // wants them. The answer is the refusal itself, not the handler's wish asked again afterwards:
    // a handler that wants to read again in between has told its channel so already, when nothing
    // was marked as waiting for it. Reactor thread, without the channel's lock.
    bool deliver(net::IChannelHandler& handler, net::IReadDataStream* stream, const std::function<bool()>& keepGoing);

private:
    const size_t m_bound;
    mutable Common::LockImpl m_lock; // a leaf
    std::deque<std::string> m_payloads GUARDED_BY(m_lock);
    size_t m_offset GUARDED_BY(m_lock); // bytes of the front payload handed out already
    std::atomic<size_t> m_size;
};

// The buffer of one read from below: pages of its own, mapped when the channel is made and given
// back to the system with the channel. The system backs a page only once a read writes into it,
// so an idle connection costs nothing for the pages it never touched; and the buffer never passes
// through the allocator, whose arenas would keep the pages a read touched and spread the small
// allocations of later connections over the rest. Throws std::bad_alloc when no mapping is left.
class ReceiveBuffer
{
public:
    // At least the smallest read (15 bytes).
    explicit ReceiveBuffer(size_t capacity);
    ~ReceiveBuffer();
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    char* data() { return m_data; }
    size_t size() const { return m_size; }

private:
    const size_t m_size;
    char* const m_data;
};

} // namespace websocket
