#include "JsonEncoding/PacketReceiver.h"

#include "Common/Logging.h"
#include "JsonEncoding/ByteBlock.h"
#include "JsonEncoding/InternalException.h"
#include "net/IReadDataStream.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <string>

namespace JsonEncoding {

COMMON_DEFINE_LOGGER(logger, "ZERB.Json.PacketReceiver")

PacketReceiver::PacketReceiver(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, int bufferSize,
                               std::size_t maxPacketSize, bool charSetOpens, TextPool* pool)
    : m_core(core),
      m_connection(connection),
      m_pool(pool),
      m_charSet(charSet),
      m_charSetOpens(charSetOpens),
      m_size(static_cast<std::size_t>(bufferSize)),
      m_maxPacketSize(maxPacketSize),
      m_buffer(new char[m_size]),
      m_read(0),
      m_write(0),
      m_available(0),
      m_current(newPacket()),
      m_braceDepth(0),
      m_bracketDepth(0),
      m_inString(false),
      m_escape(false)
{
}

PacketReceiver::~PacketReceiver() = default;

PacketReceiver::PacketHolder PacketReceiver::newPacket()
{
    return PacketHolder(
        new Packet(m_core.get(), m_connection.get(), m_charSet.c_str(), Packet::In, m_charSetOpens, m_pool.get()));
}

bool PacketReceiver::receiveData(net::IReadDataStream* stream, ZERB::IPacket*& packet)
{
    const std::size_t room = std::min(m_size - m_available, m_size - m_write);
    const int received = stream->recv(static_cast<int>(room), m_buffer.get() + m_write);
    if (received <= 0)
        return false;
    const std::size_t count = std::min(static_cast<std::size_t>(received), room);
    m_available += count;
    m_write += count;
    if (m_write == m_size)
        m_write = 0;
    return receiveNextPacket(packet);
}

bool PacketReceiver::receiveNextPacket(ZERB::IPacket*& packet)
{
    while (m_available > 0)
    {
        const char* begin = m_buffer.get() + m_read;
        const char* end = begin + std::min(m_available, m_size - m_read);
        bool complete = false;
        const std::size_t taken = static_cast<std::size_t>(scan(begin, end, complete) - begin);
        m_read += taken;
        if (m_read == m_size)
            m_read = 0;
        m_available -= taken;
        if (complete)
        {
            LOG4CXX_TRACE(logger(), "recv: (" << m_current->text().size() << " chars) " << m_current->text());
            PacketHolder next = newPacket();
            packet = m_current.release();
            m_current = std::move(next);
            return true;
        }
    }
    return false;
}

namespace {

// The bytes that change the scanner's state outside strings.
struct Structural
{
    bool byte[256] = {};
    constexpr Structural()
    {
        for (unsigned char c : {'"', '{', '}', '[', ']'})
            byte[c] = true;
    }
};

constexpr Structural structural;

// Past the whole blocks from at on that hold no byte the scanner acts on outside a string: a
// large packet is mostly such bytes (digits, names, blanks), and the byte loop then only looks at
// the block holding the next brace, bracket or quote. Setting bit 5 turns '[' and ']' into '{'
// and '}', and no other byte into either.
const char* skipOutsideStrings(const char* at, const char* end)
{
    while (end - at >= 16)
    {
        const ByteBlock block = loadByteBlock(at);
        const ByteBlock folded = block | 0x20;
        if (anyMatch((block == '"') | (folded == '{') | (folded == '}')))
            break;
        at += 16;
    }
    return at;
}

// The same inside a string, where only a quote or a backslash counts.
const char* skipInsideStrings(const char* at, const char* end)
{
    while (end - at >= 16)
    {
        const ByteBlock block = loadByteBlock(at);
        if (anyMatch((block == '"') | (block == '\\')))
            break;
        at += 16;
    }
    return at;
}

} // namespace

const char* PacketReceiver::scan(const char* begin, const char* end, bool& complete)
{
    // Inside a value every byte belongs to the packet, so the bytes to append form one run: from
    // the region's start or the opening byte, to the completing byte or the region's end. Runs of
    // bytes that change nothing are passed over in tight loops.
    const char* run = insideValue() ? begin : nullptr;
    const char* at = begin;
    while (at != end)
    {
        if (m_inString)
        {
            if (m_escape)
            {
                m_escape = false;
                ++at;
                continue;
            }
            at = skipInsideStrings(at, end);
            while (at != end && *at != '"' && *at != '\\')
                ++at;
            if (at == end)
                break;
            if (*at == '"')
                m_inString = false;
            else
                m_escape = true;
            ++at;
            continue;
        }
        at = skipOutsideStrings(at, end);
        while (at != end && !structural.byte[static_cast<unsigned char>(*at)])
            ++at;
        if (at == end)
            break;
        switch (*at)
        {
        case '"':
            m_inString = true;
            break;
        case '{':
            if (!run)
                run = at;
            ++m_braceDepth;
            break;
        case '[':
            if (!run)
                run = at;
            ++m_bracketDepth;
            break;
        default: // a closing brace or bracket
        {
            int& depth = *at == '}' ? m_braceDepth : m_bracketDepth;
            if (depth > 0 && --depth == 0 && !insideValue())
            {
                append(run, at + 1);
                complete = true;
                return at + 1;
            }
            break;
        }
        }
        ++at;
    }
    if (run)
        append(run, end);
    return end;
}

void PacketReceiver::append(const char* begin, const char* end)
{
    const std::size_t size = static_cast<std::size_t>(end - begin);
    if (size > m_maxPacketSize - m_current->text().size())
        throw InternalException::fromPeer("json packet exceeds",
                                          "json packet exceeds " + std::to_string(m_maxPacketSize) + " bytes");
    m_current->appendText(begin, size);
}

} // namespace JsonEncoding
