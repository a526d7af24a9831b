// libFuzzer target for the JSON encoding's stream framing: scripts/fuzz.sh json_receiver_fuzzer [seconds].
// The first three bytes choose the ring buffer's size, the cap on a packet's text and the way the
// rest is cut into reads (reads of 0 included), and whether texts grow through a text pool; the rest
// is the byte stream. The packets cut must
// be those of a plain byte-by-byte model of the framing, in order, up to the first packet over the
// cap, which must be refused. Each packet is then parsed, which may fail but never crash.
#include "Common/SmartPtr.h"
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/Packet.h"
#include "JsonEncoding/PacketReceiver.h"
#include "JsonEncoding/TextPool.h"
#include "ZERB/IPacket.h"
#include "net/IReadDataStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// The framing rules, one byte at a time. Returns the packets' texts; refused is set when a text
// would grow beyond cap (the packets before it are returned).
std::vector<std::string> model(const std::uint8_t* data, std::size_t size, std::size_t cap, bool& refused)
{
    std::vector<std::string> packets;
    std::string text;
    int braces = 0, brackets = 0;
    bool inString = false, escape = false;
    refused = false;
    for (std::size_t i = 0; i < size; ++i)
    {
        const char c = static_cast<char>(data[i]);
        const bool inside = braces > 0 || brackets > 0;
        bool append = inside;
        bool complete = false;
        if (inString)
        {
            if (escape)
                escape = false;
            else if (c == '"')
                inString = false;
            else if (c == '\\')
                escape = true;
        }
        else if (c == '"')
            inString = true;
        else if (c == '{')
            append = true, ++braces;
        else if (c == '[')
            append = true, ++brackets;
        else if (c == '}' || c == ']')
        {
            int& depth = c == '}' ? braces : brackets;
            if (depth > 0)
            {
                --depth;
                complete = braces == 0 && brackets == 0;
            }
        }
        if (append)
        {
            if (text.size() == cap)
            {
                refused = true;
                return packets;
            }
            text += c;
        }
        if (complete)
        {
            packets.push_back(text);
            text.clear();
        }
    }
    return packets;
}

// Hands the stream out in reads whose sizes come from a small generator; some reads give nothing.
class ChoppedStream : public net::IReadDataStream
{
public:
    ChoppedStream(const std::uint8_t* data, std::size_t size, std::uint32_t seed)
        : m_data(data), m_size(size), m_state(seed | 1)
    {
    }

    bool done() const { return m_at == m_size; }

    int recv(int size, void* buffer) override
    {
        m_state = m_state * 1103515245u + 12345u;
        const std::uint32_t pick = (m_state >> 16) % 64;
        m_lastEmpty = pick == 0 && !m_lastEmpty;
        if (m_lastEmpty)
            return 0;
        const std::size_t wanted = pick < 48 ? pick : pick < 60 ? 300 : 70000;
        const std::size_t count = std::min({wanted, m_size - m_at, static_cast<std::size_t>(size)});
        std::memcpy(buffer, m_data + m_at, count);
        m_at += count;
        return static_cast<int>(count);
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    std::uint32_t m_state;
    bool m_lastEmpty = false; // never two empty reads in a row
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int bufferSize = 1 + data[0] % 64 * (data[0] & 0x40 ? 1024 : 1);
    const std::size_t cap = 1 + static_cast<std::size_t>(data[1]) * 16;
    const std::uint32_t seed = data[2];
    data += 3;
    size -= 3;

    bool refusedByModel = false;
    const std::vector<std::string> expected = model(data, size, cap, refusedByModel);

    Common::SmartPtr<JsonEncoding::TextPool> pool(seed & 0x80 ? new JsonEncoding::TextPool : nullptr);
    Common::SmartPtr<JsonEncoding::PacketReceiver> receiver(
        new JsonEncoding::PacketReceiver(nullptr, nullptr, "UTF8", bufferSize, cap, false, pool.get()));
    ChoppedStream stream(data, size, seed);
    std::vector<std::string> cut;
    bool refused = false;
    try
    {
        // Reads of 0 come at most every other call, so 4 calls per byte always suffice.
        for (std::size_t calls = 0; !stream.done() && calls < 4 * size + 16; ++calls)
        {
            ZERB::IPacket* packet = nullptr;
            bool ok = receiver->receiveData(&stream, packet);
            while (ok)
            {
                ZERB::PacketPtr owned(packet);
                auto* json = dynamic_cast<JsonEncoding::Packet*>(packet);
                if (!json)
                    std::abort();
                cut.push_back(json->text());
                try
                {
                    json->getPacketExtractor();
                }
                catch (const std::exception&)
                {
                }
                packet = nullptr;
                ok = receiver->receiveNextPacket(packet);
            }
        }
        // Whatever is still buffered is scanned by the next call.
        ZERB::IPacket* packet = nullptr;
        if (receiver->receiveNextPacket(packet))
            std::abort();
    }
    catch (const JsonEncoding::InternalException&)
    {
        refused = true;
    }
    if (!stream.done() && !refused)
        std::abort();
    if (refused != refusedByModel || cut != expected)
        std::abort();
    return 0;
}
