#include "net/RelayRing.h"

#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <algorithm>
#include <cstddef>

namespace net {

RelayRing::RelayRing(int32_t capacity)
    : m_capacity(capacity), m_readOffset(0), m_writeOffset(0), m_count(0), m_owing(false)
{
}

RelayRing::~RelayRing() = default;

int RelayRing::fill(IReadDataStream* stream)
{
    if (m_count >= m_capacity)
        return 0;
    if (!m_bytes)
        m_bytes.reset(new char[static_cast<size_t>(m_capacity)]);
    // Not full, so equal offsets mean empty: the free part runs to the end of the memory, or, once
    // the held part has wrapped, up to its first byte.
    const int32_t room =
        m_writeOffset >= m_readOffset ? m_capacity - m_writeOffset : m_readOffset - m_writeOffset;
    const int received = stream->recv(room, m_bytes.get() + m_writeOffset);
    if (received <= 0 || received > room)
        return 0;
    m_count += received;
    m_writeOffset = (m_writeOffset + received) % m_capacity;
    return received;
}

bool RelayRing::drainInto(IWriteDataStream* stream)
{
    if (m_count == 0)
        return true;
    const int32_t length = std::min(m_count, m_capacity - m_readOffset);
    const int sent = stream->send(length, m_bytes.get() + m_readOffset);
    if (sent > 0 && sent <= length)
    {
        m_count -= sent;
        m_readOffset = (m_readOffset + sent) % m_capacity;
    }
    return sent >= 0;
}

void RelayRing::endOwnSide()
{
    m_owing = true;
}

} // namespace net
