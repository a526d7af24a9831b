/*
 * Moves payloads from push, which appends them, to take, which copies them out across payload
 * borders as one stream. deliver calls the handler, whose reads come back through take, and
 * compares the byte count before and after to see progress. That atomic count covers the unread
 * bytes; it changes under the lock but is read without it.
 */
#include "websocket/PayloadQueue.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace websocket {

namespace {

// The smallest read from below.
constexpr size_t kMinimalReadSize = 15;

char* mapPages(size_t size)
{
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<char*>(pages);
}

} // namespace

PayloadQueue::PayloadQueue(size_t bound) : m_bound(std::max<size_t>(bound, 1)), m_offset(0), m_size(0) {}

void PayloadQueue::push(std::string&& payload)
{
    if (payload.empty())
        return;
    // Read before the move, which leaves payload's size unspecified.
    const size_t size = payload.size();
    Common::AutoLock guard(m_lock);
    m_payloads.push_back(std::move(payload));
    m_size += size;
}

int PayloadQueue::take(int size, void* buffer)
{
    if (size <= 0)
        return 0;
    Common::AutoLock guard(m_lock);
    char* out = static_cast<char*>(buffer);
    size_t wanted = static_cast<size_t>(size);
    while (wanted > 0 && !m_payloads.empty())
    {
        const std::string& front = m_payloads.front();
        const size_t available = front.size() - m_offset;
        const size_t count = std::min(wanted, available);
        std::memcpy(out, front.data() + m_offset, count);
        out += count;
        wanted -= count;
        m_size -= count;
        // With 10 bytes in the front payload and 4 wanted, m_offset becomes 4 and the payload
        // stays; a later take of 6 or more pops it and resets m_offset.
        if (count < available)
        {
            m_offset += count;
            break;
        }
        m_payloads.pop_front();
        m_offset = 0;
    }
    return size - static_cast<int>(wanted);
}

bool PayloadQueue::full() const
{
    return m_size.load() >= m_bound;
}

bool PayloadQueue::mayReadMore(net::IChannelHandler* handler) const
{
    if (full())
        return false;
    return !handler || handler->wantsToRead();
}

bool PayloadQueue::deliver(net::IChannelHandler& handler, net::IReadDataStream* stream,
                           const std::function<bool()>& keepGoing)
{
    size_t queued = size();
    while (queued > 0)
    {
        if (!keepGoing())
            return true;
        handler.onRead(stream);
        const size_t left = size();
        // An unchanged count ends the loop, so a handler that takes nothing cannot make it spin.
        if (left == queued)
            break;
        queued = left;
    }
    return false;
}

// m_size must stay declared before m_data, since mapPages reads it during initialisation.
ReceiveBuffer::ReceiveBuffer(size_t capacity) : m_size(std::max(capacity, kMinimalReadSize)), m_data(mapPages(m_size))
{
}

ReceiveBuffer::~ReceiveBuffer()
{
    ::munmap(m_data, m_size);
}

} // namespace websocket
