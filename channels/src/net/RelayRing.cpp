#include "net/RelayRing.h"

#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "tools/ringbuf.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace net {

namespace {

// The pipes all rings hold (RelayRing::kMaxPipes).
std::atomic<int> pipesOpen{0};

// Two descriptors a pipe, a sixteenth of the open-file limit in all, read at the first pipe (the
// gateway has raised its limit by then).
int pipeBudget()
{
    static const int budget = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return RelayRing::kMaxPipes;
        return static_cast<int>(std::min<rlim_t>(RelayRing::kMaxPipes, limit.rlim_cur / 32));
    }();
    return budget;
}

} // namespace

RelayRing::RelayRing(int32_t capacity) : m_capacity(capacity), m_owing(false) {}

RelayRing::~RelayRing()
{
    closePipe();
}

int32_t RelayRing::size() const
{
    return (m_bytes ? static_cast<int32_t>(m_bytes->readAvailable()) : 0) + m_piped;
}

int RelayRing::fill(IReadDataStream* stream)
{
    if (!wantsToRead())
        return 0;
    if (m_pipe[1] >= 0)
        return fillPipe(stream);
    if (!m_bytes)
        m_bytes.reset(new Bytes(m_capacity));
    const IReadDataStream::Piece pieces[] = {{m_bytes->writePosition(), static_cast<int>(m_bytes->writeContiguous())},
                                             {m_bytes->blockStart(), static_cast<int>(m_bytes->writeWrapped())}};
    const int room = pieces[0].size + pieces[1].size;
    const int received = stream->recvScatter(pieces, pieces[1].size > 0 ? 2 : 1);
    if (received <= 0 || received > room)
        return 0;
    m_bytes->commit(received);
    if (m_splicing && received >= kSpliceFrom)
        openPipe();
    return received;
}

int RelayRing::fillPipe(IReadDataStream* stream)
{
    const int room = m_capacity - size();
    const int moved = stream->spliceInto(m_pipe[1], room);
    if (moved <= 0 || moved > room)
    {
        // A pipe that holds nothing has every slot free: nothing moved then means an empty socket.
        if (moved < 0 && m_piped > 0)
            takeBackFromPipe();
        return 0;
    }
    m_piped += moved;
    m_lastSpliced = moved;
    return moved;
}

bool RelayRing::drainInto(IWriteDataStream* stream)
{
    if (isEmpty())
        return true;
    if (!m_bytes || m_bytes->readAvailable() == 0)
    {
        const int sent = stream->spliceFrom(m_pipe[0], m_piped);
        if (sent > 0 && sent <= m_piped)
        {
            m_piped -= sent;
            if (m_piped == 0 && m_lastSpliced < kSpliceFrom)
                closePipe();
        }
        return sent >= 0;
    }
    const IWriteDataStream::Piece pieces[] = {{m_bytes->readPosition(), static_cast<int>(m_bytes->readContiguous())},
                                              {m_bytes->blockStart(), static_cast<int>(m_bytes->readWrapped())}};
    const int length = pieces[0].size + pieces[1].size;
    const int sent = stream->sendGather(pieces, pieces[1].size > 0 ? 2 : 1);
    if (sent > 0 && sent <= length)
        m_bytes->consume(sent);
    // Its pipe carries the stream now: the block is taken again if the pipe closes.
    if (m_pipe[0] >= 0 && m_bytes->readAvailable() == 0)
        m_bytes.reset();
    return sent >= 0;
}

void RelayRing::takeBackFromPipe()
{
    if (!m_bytes)
        m_bytes.reset(new Bytes(m_capacity));
    // Behind what the memory ring holds, where the pipe's bytes belong; the two together fit.
    iovec pieces[] = {{m_bytes->writePosition(), static_cast<size_t>(m_bytes->writeContiguous())},
                      {m_bytes->blockStart(), static_cast<size_t>(m_bytes->writeWrapped())}};
    const ssize_t taken = ::readv(m_pipe[0], pieces, pieces[1].iov_len > 0 ? 2 : 1);
    if (taken <= 0 || taken > m_piped)
        return;
    m_bytes->commit(taken);
    m_piped -= static_cast<int32_t>(taken);
}

void RelayRing::openPipe()
{
    if (pipesOpen.fetch_add(1) >= pipeBudget())
    {
        pipesOpen.fetch_sub(1);
        return;
    }
    if (::pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    {
        m_pipe[0] = m_pipe[1] = -1;
        pipesOpen.fetch_sub(1);
        return;
    }
    // As much room as the ring has, where the system grants it; the capacity bounds the bytes
    // either way, and a smaller pipe only takes more splices.
    (void)::fcntl(m_pipe[1], F_SETPIPE_SZ, m_capacity);
    m_lastSpliced = 0;
}

void RelayRing::closePipe()
{
    if (m_pipe[0] < 0)
        return;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
    m_pipe[0] = m_pipe[1] = -1;
    m_piped = 0;
    pipesOpen.fetch_sub(1);
}

void RelayRing::forgoDelivery()
{
    m_owing = false;
    closePipe();
}

void RelayRing::endOwnSide()
{
    m_owing = true;
}

} // namespace net
