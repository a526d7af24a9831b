#include "net/RelayRing.h"

#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "tools/ringbuf.h"

namespace net {

RelayRing::RelayRing(int32_t capacity) : m_capacity(capacity), m_owing(false) {}

RelayRing::~RelayRing() = default;

int32_t RelayRing::size() const
{
    return m_bytes ? static_cast<int32_t>(m_bytes->readAvailable()) : 0;
}

int RelayRing::fill(IReadDataStream* stream)
{
    if (!wantsToRead())
        return 0;
    if (!m_bytes)
        m_bytes.reset(new Bytes(m_capacity));
    const int room = static_cast<int>(m_bytes->writeContiguous());
    const int received = stream->recv(room, m_bytes->writePosition());
    if (received <= 0 || received > room)
        return 0;
    m_bytes->commit(received);
    return received;
}

bool RelayRing::drainInto(IWriteDataStream* stream)
{
    if (isEmpty())
        return true;
    const int length = static_cast<int>(m_bytes->readContiguous());
    const int sent = stream->send(length, m_bytes->readPosition());
    if (sent > 0 && sent <= length)
        m_bytes->consume(sent);
    return sent >= 0;
}

void RelayRing::endOwnSide()
{
    m_owing = true;
}

} // namespace net
