#include "BinaryEncoding/Packet.h"

#include "BinaryEncoding/CRC16.h"
#include "BinaryEncoding/CallerBytesLoan.h"
#include "BinaryEncoding/InternalException.h"
#include "Common/Logging.h"
#include "ZERB/ReusedSequence.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace BinaryEncoding {

COMMON_DEFINE_LOGGER(logger, "ZERB.BinaryEncoding.Packet")

Packet::Packet(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, ByteBufferPool* pool,
               Direction direction, bool charSetOpens)
    : m_core(core),
      m_connection(connection),
      m_charSet(charSet),
      m_pool(pool),
      m_headerBytes(),
      m_header{reinterpret_cast<char*>(m_headerBytes), static_cast<int>(WireFormat::headerSize)},
      m_direction(direction),
      m_charSetOpens(charSetOpens),
      m_initialized(false),
      m_inserter(this, pool, m_chain),
      m_extractor(this, m_chain),
      m_commitIndex(0),
      m_commitCursor(nullptr),
      m_commitEnd(nullptr),
      m_bodyRemaining(0),
      m_bodyReceived(0),
      m_bodyLent(false),
      m_tailSize(0),
      m_tailStarted(false),
      m_tailFilled(0),
      m_tailInChain(false),
      m_copiedBodyBytes(0),
      m_borrowLost(false)
{
    if (m_direction == Out)
        m_inserter.appendBuffer();
}

Packet::~Packet()
{
    // A tail nobody took (a count that only looked like one, a body that never completed) serves
    // the next large call.
    ZERB::ReusedBytes::keep(m_tail);
}

ZERB::IConnection* Packet::getConnection()
{
    return m_connection;
}

ZERB::ICore* Packet::getCore()
{
    return m_core;
}

ZERB::IPacketExtractor& Packet::getPacketExtractor()
{
    if (m_direction == Out)
        throw InternalException("cannot extract from a package that is to be sent", true);
    if (!m_initialized)
    {
        m_extractor.init(m_charSet.c_str(), m_charSetOpens);
        m_initialized = true;
    }
    return m_extractor;
}

ZERB::IPacketInserter& Packet::getPacketInserter()
{
    if (m_direction == In)
        throw InternalException("cannot insert on a received package", true);
    if (!m_initialized)
    {
        m_inserter.init(m_charSet.c_str(), m_charSetOpens);
        m_initialized = true;
    }
    return m_inserter;
}

bool Packet::preferMethodId() const
{
    return true;
}

bool Packet::isFinished() const
{
    return !m_chain.empty() && m_chain.front().data == m_header.data;
}

void Packet::spanChainBuffer(std::size_t index)
{
    m_commitIndex = index;
    m_commitCursor = m_chain[index].data;
    m_commitEnd = m_commitCursor + m_chain[index].size;
}

void Packet::prepareCommitPacket()
{
    // The limit is tested before anything changes, so a refused packet stays as it was.
    unsigned long bodySize = 0;
    for (const ByteBuffer& buffer : m_chain)
        bodySize += static_cast<unsigned long>(buffer.size);
    if (!m_chain.empty())
        bodySize -= static_cast<unsigned long>(m_inserter.unusedRoom());
    if (bodySize > WireFormat::maxBodySize)
        throw InternalException(("packet body of " + std::to_string(bodySize) + " bytes exceeds the limit of " +
                                 std::to_string(WireFormat::maxBodySize) + " bytes")
                                    .c_str(),
                                true);
    if (!m_chain.empty())
        m_chain.back().size -= m_inserter.unusedRoom();
    commitHeader();
    m_chain.insert(m_chain.begin(), m_header);
    spanChainBuffer(0);
}

void Packet::commitHeader()
{
    std::uint32_t length = WireFormat::headerSize;
    for (const ByteBuffer& buffer : m_chain)
        length += static_cast<std::uint32_t>(buffer.size);
    std::memcpy(m_headerBytes, &length, sizeof(length));
    m_headerBytes[4] = WireFormat::versionMajor;
    m_headerBytes[5] = WireFormat::versionMinor;
    const std::uint16_t crc = CRC16::compute(m_headerBytes, 6, 0);
    std::memcpy(m_headerBytes + 6, &crc, sizeof(crc));
}

bool Packet::commit(net::IWriteDataStream* stream)
{
    LOG4CXX_TRACE(logger(), "commit()");
    if (!m_loan)
        return commitChain(stream);
    Common::AutoLock guard(m_loan->lock());
    if (m_borrowLost)
        throw InternalException("the caller's bytes were withdrawn before they were sent", true);
    return commitChain(stream);
}

std::size_t Packet::finish()
{
    if (!m_loan)
        return finishChain();
    Common::AutoLock guard(m_loan->lock());
    return finishChain();
}

std::size_t Packet::finishChain()
{
    // A received packet's header, taken by beginReceive, holds its length already.
    if (m_direction == Out && !isFinished())
        prepareCommitPacket();
    std::uint32_t length = 0;
    std::memcpy(&length, m_headerBytes, sizeof(length));
    return length;
}

std::size_t Packet::heldBytes() const
{
    std::uint32_t length = 0;
    std::memcpy(&length, m_headerBytes, sizeof(length));
    // Every buffer of the chain is a whole pool buffer, however little of it the packet fills.
    const std::size_t poolBuffers = m_chain.size() - (m_tailInChain ? 1 : 0);
    const std::size_t buffers = m_pool ? poolBuffers * static_cast<std::size_t>(m_pool->getBufferSize()) : 0;
    return std::max<std::size_t>(length, buffers + m_tail.capacity());
}

bool Packet::commitChain(net::IWriteDataStream* stream)
{
    finishChain();
    for (;;)
    {
        while (m_commitCursor == m_commitEnd)
        {
            if (m_commitIndex + 1 >= m_chain.size())
                return true;
            spanChainBuffer(m_commitIndex + 1);
        }
        // The rest of the current buffer and the buffers after it in one gathered write: the
        // header leaves with the body, and a large body costs one system call per socket-full
        // rather than one per buffer.
        net::IWriteDataStream::Piece pieces[maxGather];
        pieces[0] = {m_commitCursor, static_cast<int>(m_commitEnd - m_commitCursor)};
        int count = 1;
        long offered = pieces[0].size;
        for (std::size_t i = m_commitIndex + 1; i < m_chain.size() && count < maxGather; ++i)
        {
            if (offered + m_chain[i].size > maxGatherBytes)
                break;
            pieces[count++] = {m_chain[i].data, m_chain[i].size};
            offered += m_chain[i].size;
        }
        const int taken = stream->sendGather(pieces, count);
        if (taken > 0)
            advanceCommit(static_cast<long>(std::min<long>(taken, offered)));
        if (taken < offered)
            return false;
    }
}

void Packet::advanceCommit(long taken)
{
    for (;;)
    {
        const long left = m_commitEnd - m_commitCursor;
        if (taken < left || m_commitIndex + 1 >= m_chain.size())
        {
            m_commitCursor += std::min(taken, left);
            return;
        }
        taken -= left;
        spanChainBuffer(m_commitIndex + 1);
    }
}

void Packet::commitTo(std::vector<unsigned char>& bytes)
{
    LOG4CXX_TRACE(logger(), "commit()");
    if (!isFinished())
        prepareCommitPacket();
    std::size_t bodySize = 0;
    for (std::size_t i = 1; i < m_chain.size(); ++i)
        bodySize += static_cast<std::size_t>(m_chain[i].size);
    if (bytes.capacity() < bodySize)
        bytes.reserve(bodySize);
    for (std::size_t i = 1; i < m_chain.size(); ++i)
    {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(m_chain[i].data);
        bytes.insert(bytes.end(), data, data + m_chain[i].size);
    }
}

void Packet::destroy()
{
    m_connection = nullptr;
    if (m_loan)
    {
        Common::AutoLock guard(m_loan->lock());
        m_loan->forget();
    }
    if (isFinished())
        m_chain.erase(m_chain.begin());
    if (!m_outsidePool.empty())
        m_chain.erase(std::remove_if(m_chain.begin(), m_chain.end(),
                                     [this](const ByteBuffer& buffer) { return isOutsidePool(buffer.data); }),
                      m_chain.end());
    if (m_tailInChain)
        m_chain.pop_back();
    if (m_bodyLent)
        m_chain.clear();
    else
        m_pool->free(m_chain);
    delete this;
}

Common::SmartPtr<ZERB::ICallerBytesLoan> Packet::lendCallerBytes()
{
    if (!m_loan)
    {
        m_loan = new CallerBytesLoan(this);
        m_inserter.borrowLargeBlocks();
    }
    return m_loan.get();
}

void Packet::appendBorrowed(const void* data, std::size_t size)
{
    // Room first, so that nothing is half done when memory runs out.
    m_outsidePool.reserve(m_outsidePool.size() + 1);
    m_chain.reserve(m_chain.size() + 2);
    char* block = const_cast<char*>(static_cast<const char*>(data));
    m_chain.back().size -= m_inserter.unusedRoom();
    m_chain.push_back(ByteBuffer{block, static_cast<int>(size)});
    m_outsidePool.push_back(block);
    m_inserter.appendBuffer();
}

bool Packet::isOutsidePool(const char* data) const
{
    return std::find(m_outsidePool.begin(), m_outsidePool.end(), data) != m_outsidePool.end();
}

void Packet::keepBorrowedBytes()
{
    // Before the first write everything is unsent; afterwards the elements before the one being
    // written are gone and that one is unsent from the write position on.
    const bool begun = isFinished();
    for (std::size_t i = begun ? m_commitIndex : 0; i < m_chain.size(); ++i)
    {
        ByteBuffer& element = m_chain[i];
        const auto borrowed = std::find(m_outsidePool.begin(), m_outsidePool.end(), element.data);
        if (borrowed == m_outsidePool.end())
            continue;
        const bool current = begun && i == m_commitIndex;
        const char* from = current ? m_commitCursor : element.data;
        const std::size_t size = static_cast<std::size_t>(element.data + element.size - from);
        try
        {
            m_keptBytes.emplace_back(new char[size]);
        }
        catch (const std::bad_alloc&)
        {
            // Nothing may read the caller's bytes any more, and the packet cannot go out whole.
            m_borrowLost = true;
            LOG4CXX_ERROR(logger(), "no memory to keep " << size << " bytes of a call that is being sent");
            return;
        }
        char* copy = m_keptBytes.back().get();
        std::memcpy(copy, from, size);
        *borrowed = copy;
        element = ByteBuffer{copy, static_cast<int>(size)};
        if (current)
            spanChainBuffer(i);
    }
}

void Packet::beginReceive(const unsigned char* header)
{
    std::memcpy(m_headerBytes, header, WireFormat::headerSize);
    std::uint32_t length;
    std::memcpy(&length, m_headerBytes, sizeof(length));
    m_bodyRemaining = static_cast<int>(length - WireFormat::headerSize);
    m_tailSize = 0;
    m_commitIndex = 0;
    m_commitCursor = m_commitEnd = nullptr;
}

bool Packet::receiveBody(net::IReadDataStream* stream)
{
    // Asked once a call, as the stream brings more: what the tail's start waits for is arrival.
    if (m_tailSize > 0 && !m_tailStarted && (tailIsKept() || tailMayStart(stream)))
        startTail();
    if (m_tailStarted)
        return receiveTail(stream);
    while (m_bodyRemaining > 0)
    {
        // Room for one read: a window that grows with what this body has brought so far, in
        // buffers the pool has free; for a large body whose window the free buffers cannot hold,
        // where the channel tells what has arrived, all of that instead. Either way memory follows
        // the bytes the peer sent, never the length its header claims, and a reader whose pool
        // has room (every large body after the first) reads what has come without asking first.
        const long window = std::min<long>(m_bodyRemaining, std::max(receiveWindowBytes, m_bodyReceived));
        long room = -1;
        bool arrived = false; // room holds only bytes that have arrived
        const bool large = m_bodyRemaining >= tellReadyBytes;
        const bool intoFreeBuffers = large && poolHolds(window);
        if (large && !intoFreeBuffers)
        {
            const long ready = stream->readyBytes();
            if (ready == 0)
                return false;
            if (ready > 0)
            {
                room = std::min<long>(ready, m_bodyRemaining);
                arrived = true;
            }
        }
        if (room < 0)
            room = window;
        net::IReadDataStream::Piece pieces[maxScatter];
        std::size_t chainIndex[maxScatter];
        int count = 0;
        long offered = 0;
        if (m_commitCursor != m_commitEnd)
        {
            const int size = static_cast<int>(std::min<long>(m_commitEnd - m_commitCursor, room));
            pieces[count] = {m_commitCursor, size};
            chainIndex[count++] = m_commitIndex;
            offered += size;
        }
        const std::size_t firstFresh = m_chain.size();
        if (offered < room)
        {
            const long bufferSize = m_pool->getBufferSize();
            const std::size_t wanted = static_cast<std::size_t>(
                std::min<long>((room - offered + bufferSize - 1) / bufferSize, maxScatter - count));
            // Buffers for bytes that have arrived are made as needed; room ahead of them makes
            // at most one buffer per read and otherwise takes only buffers already free.
            if (arrived)
                m_pool->takeFree(m_chain, wanted);
            while (m_chain.size() - firstFresh < (arrived ? wanted : 1))
                m_pool->allocAppendOne(m_chain);
            if (!arrived && wanted > 1)
                m_pool->takeFree(m_chain, wanted - 1);
            for (std::size_t i = firstFresh; i < m_chain.size(); ++i)
            {
                const int size = static_cast<int>(std::min<long>(m_chain[i].size, room - offered));
                pieces[count] = {m_chain[i].data, size};
                chainIndex[count++] = i;
                offered += size;
            }
        }
        const int received = stream->recvScatter(pieces, count);
        long left = received > 0 ? std::min<long>(received, offered) : 0;
        m_bodyRemaining -= static_cast<int>(left);
        m_bodyReceived += left;
        // The last piece that took bytes becomes the buffer being filled; fresh buffers after it
        // that took nothing go back at once.
        std::size_t keep = firstFresh;
        for (int i = 0; i < count && left > 0; ++i)
        {
            const long taken = std::min<long>(left, pieces[i].size);
            m_commitIndex = chainIndex[i];
            m_commitCursor = static_cast<char*>(pieces[i].data) + taken;
            m_commitEnd = m_chain[m_commitIndex].data + m_chain[m_commitIndex].size;
            keep = std::max(keep, m_commitIndex + 1);
            left -= taken;
        }
        if (keep < m_chain.size())
        {
            std::vector<ByteBuffer> unused(m_chain.begin() + static_cast<std::ptrdiff_t>(keep), m_chain.end());
            m_chain.erase(m_chain.begin() + static_cast<std::ptrdiff_t>(keep), m_chain.end());
            m_pool->free(unused);
        }
        if (m_bodyRemaining == 0)
            break;
        // A short read took all that had arrived. A large body goes on reading while bytes keep
        // coming in its free buffers: the next read takes what arrived meanwhile, or finds none.
        if (received <= 0 || (received < offered && !intoFreeBuffers))
            return false;
    }
    endBody();
    return true;
}

void Packet::findTail(const char* data, std::size_t size)
{
    const long body = m_bodyRemaining;
    if (body < minTailBytes + static_cast<long>(WireFormat::countSize))
        return;
    // The count is the 8 bytes before the tail; the first one that fits is taken.
    const std::size_t last = std::min({size, tailSearchBytes, static_cast<std::size_t>(body - minTailBytes)});
    for (std::size_t end = WireFormat::countSize; end <= last; ++end)
    {
        std::uint64_t count;
        std::memcpy(&count, data + end - WireFormat::countSize, sizeof(count));
        if (count == static_cast<std::uint64_t>(body) - end)
        {
            m_tailSize = static_cast<long>(count);
            m_tail = ZERB::ReusedBytes::take(static_cast<std::size_t>(m_tailSize));
            return;
        }
    }
}

bool Packet::tailMayStart(net::IReadDataStream* stream)
{
    const long ready = stream->readyBytes();
    if (ready < 0)
    {
        m_tailSize = 0;
        return false;
    }
    const long bodySize = m_bodyRemaining + m_bodyReceived;
    const long tailRead = m_bodyReceived - (bodySize - m_tailSize);
    return 2 * (tailRead + ready) >= m_tailSize;
}

bool Packet::tailIsKept() const
{
    return m_tail.capacity() >= static_cast<std::size_t>(m_tailSize);
}

void Packet::startTail()
{
    const long prefix = m_bodyRemaining + m_bodyReceived - m_tailSize;
    // A kept vector is written over where it stands (zeros only past its old size); a fresh one is
    // filled by appending, so that only the part the stream will write is zeroed.
    const bool kept = tailIsKept();
    if (kept)
        m_tail.resize(static_cast<std::size_t>(m_tailSize));
    else
        m_tail.reserve(static_cast<std::size_t>(m_tailSize));
    long filled = 0;
    // The chain holds the body read so far: whole buffers up to the one being filled.
    long offset = 0;
    std::size_t prefixEnd = 0; // the buffer that holds the prefix's last byte
    int prefixEndSize = 0;
    for (std::size_t i = 0; i <= m_commitIndex && i < m_chain.size(); ++i)
    {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(m_chain[i].data);
        const long size = i == m_commitIndex ? m_commitCursor - m_chain[i].data : m_chain[i].size;
        if (offset < prefix)
        {
            prefixEnd = i;
            prefixEndSize = static_cast<int>(std::min(size, prefix - offset));
        }
        const long from = std::max(0L, std::min(size, prefix - offset));
        if (kept)
            std::copy(data + from, data + size, m_tail.begin() + filled);
        else
            m_tail.insert(m_tail.end(), data + from, data + size);
        filled += size - from;
        offset += size;
    }
    m_copiedBodyBytes += static_cast<std::size_t>(filled);
    m_tailFilled = filled;
    m_tail.resize(static_cast<std::size_t>(m_tailSize));
    m_tailStarted = true;
    std::vector<ByteBuffer> tailBuffers(m_chain.begin() + static_cast<std::ptrdiff_t>(prefixEnd + 1), m_chain.end());
    m_chain.erase(m_chain.begin() + static_cast<std::ptrdiff_t>(prefixEnd + 1), m_chain.end());
    m_pool->free(tailBuffers);
    m_commitIndex = prefixEnd;
    m_commitCursor = m_chain[prefixEnd].data + prefixEndSize;
    m_commitEnd = m_commitCursor;
}

bool Packet::receiveTail(net::IReadDataStream* stream)
{
    while (m_tailFilled < m_tailSize)
    {
        const long room = m_tailSize - m_tailFilled;
        const int received =
            stream->recv(static_cast<int>(std::min<long>(room, INT_MAX)), m_tail.data() + m_tailFilled);
        if (received <= 0)
            return false;
        const long taken = std::min<long>(received, room);
        m_tailFilled += taken;
        m_bodyRemaining -= static_cast<int>(taken);
        m_bodyReceived += taken;
        // A short read took all that had arrived.
        if (taken < room)
            return false;
    }
    endBody();
    return true;
}

void Packet::endBody()
{
    if (!m_chain.empty())
        m_chain[m_commitIndex].size = static_cast<int>(m_commitCursor - m_chain[m_commitIndex].data);
    if (m_tailStarted)
    {
        m_chain.push_back(ByteBuffer{reinterpret_cast<char*>(m_tail.data()), static_cast<int>(m_tailSize)});
        m_tailInChain = true;
    }
}

bool Packet::takeTail(std::vector<unsigned char>& values, const char* at, unsigned long count)
{
    if (!m_tailInChain || m_tail.empty() || at != reinterpret_cast<const char*>(m_tail.data()) ||
        count != m_tail.size())
        return false;
    values = std::move(m_tail);
    m_tail = std::vector<unsigned char>();
    m_chain.back() = ByteBuffer{nullptr, 0};
    return true;
}

bool Packet::poolHolds(long bytes)
{
    const long room =
        (m_commitEnd - m_commitCursor) + static_cast<long>(m_pool->getFreeCount()) * m_pool->getBufferSize();
    return room >= bytes;
}

std::size_t Packet::receiveArrived(const char* data, std::size_t size)
{
    if (m_bodyReceived == 0)
        findTail(data, size);
    const std::size_t taken = std::min<std::size_t>(size, static_cast<std::size_t>(m_bodyRemaining));
    for (std::size_t left = taken; left > 0;)
    {
        if (m_commitCursor == m_commitEnd)
        {
            m_pool->allocAppendOne(m_chain);
            spanChainBuffer(m_chain.size() - 1);
        }
        const std::size_t piece = std::min<std::size_t>(left, static_cast<std::size_t>(m_commitEnd - m_commitCursor));
        std::memcpy(m_commitCursor, data, piece);
        m_commitCursor += piece;
        data += piece;
        left -= piece;
    }
    m_copiedBodyBytes += taken;
    m_bodyRemaining -= static_cast<int>(taken);
    m_bodyReceived += static_cast<long>(taken);
    if (m_bodyRemaining == 0)
        endBody();
    return taken;
}

void Packet::lendBody(const unsigned char* data, std::size_t size)
{
    m_bodyLent = true;
    // A buffer's size is an int, so a larger stored form is lent in several pieces.
    char* next = const_cast<char*>(reinterpret_cast<const char*>(data));
    while (size > 0)
    {
        const std::size_t piece = std::min<std::size_t>(size, WireFormat::maxBodySize);
        m_chain.push_back(ByteBuffer{next, static_cast<int>(piece)});
        next += piece;
        size -= piece;
    }
}

} // namespace BinaryEncoding
