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
    const IReadDataStream::Piece pieces[] = {{m_bytes->writePosition(), static_cast<int>(m_bytes->writeContiguous())},
                                             {m_bytes->blockStart(), static_cast<int>(m_bytes->writeWrapped())}};
    const int room = pieces[0].size + pieces[1].size;
    const int received = stream->recvScatter(pieces, pieces[1].size > 0 ? 2 : 1);
    if (received <= 0 || received > room)
        return 0;
    m_bytes->commit(received);
    return received;
}

bool RelayRing::drainInto(IWriteDataStream* stream)
{
    if (isEmpty())
        return true;
    const IWriteDataStream::Piece pieces[] = {{m_bytes->readPosition(), static_cast<int>(m_bytes->readContiguous())},
                                              {m_bytes->blockStart(), static_cast<int>(m_bytes->readWrapped())}};
    const int length = pieces[0].size + pieces[1].size;
    const int sent = stream->sendGather(pieces, pieces[1].size > 0 ? 2 : 1);
    if (sent > 0 && sent <= length)
        m_bytes->consume(sent);
    return sent >= 0;
}

void RelayRing::endOwnSide()
{
    m_owing = true;
}

} // namespace net
