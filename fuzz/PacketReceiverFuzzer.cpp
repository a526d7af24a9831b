// The binary packet receiver fed a connection's byte stream in arbitrary portions, as the reactor
// hands it over, with or without large bodies in front. Bad headers are refused one at a time and reading goes on;
// every packet that completes gives the same body however the stream was cut, whether reads fill one buffer or several,
// whether the stream tells how many bytes have arrived, and whatever size its pool buffers have.
#include "BinaryFuzzSupport.h"
#include "FuzzSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketReceiver.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// The body of a complete packet, read back byte by byte; destroys the packet.
std::string bodyOf(ZERB::IPacket* packet)
{
    std::string body;
    try
    {
        for (;;)
        {
            unsigned char byte;
            packet->getPacketExtractor().extractByte(0, byte);
            body.push_back(static_cast<char>(byte));
        }
    }
    catch (const std::exception&)
    {
    }
    packet->destroy();
    return body;
}

// The packets cut out of the stream (their bodies, read back byte by byte) and the refusals, in
// order.
std::vector<std::string> receive(const std::string& stream, int bufferSize, std::size_t chunk, bool scatters,
                                 bool tellsReady)
{
    const Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol(
        new BinaryEncoding::PacketProtocol(nullptr, bufferSize, "UTF8"));
    const Common::SmartPtr<ZERB::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
    fuzz::ChunkStream source(stream, chunk, scatters, tellsReady);
    std::vector<std::string> events;
    ZERB::IPacket* packet = nullptr;
    // Each call takes at least one byte while any are left, so this ends. A refused header may
    // leave bytes read ahead of it, which the next call takes before it reads.
    bool refused = false;
    for (std::size_t calls = 0; (source.left() > 0 || refused) && calls <= 2 * stream.size() + 2; ++calls)
    {
        // As the connection does: after a read, every packet that its bytes complete.
        bool complete = false;
        refused = false;
        try
        {
            complete = receiver->receiveData(&source, packet);
        }
        catch (const std::exception& e)
        {
            events.push_back(std::string("refused: ") + e.what());
            refused = true;
            continue;
        }
        while (complete)
        {
            events.push_back("packet: " + bodyOf(packet));
            packet = nullptr;
            try
            {
                complete = receiver->receiveNextPacket(packet);
            }
            catch (const std::exception& e)
            {
                events.push_back(std::string("refused: ") + e.what());
                complete = false;
                refused = true;
            }
        }
    }
    if (source.left() > 0)
        fuzz::fail("the receiver stopped taking bytes");
    if (packet)
        packet->destroy(); // incomplete
    return events;
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    const std::string first = fuzz::wireOf({1, 2, 3});
    const std::string empty = fuzz::wireOf({});
    std::string badCrc = fuzz::wireOf({9});
    badCrc[6] ^= 1;
    // Large mode: 68 KiB bodies read 2 KiB at a time, told what has arrived; 256 KiB bodies
    // scattered 4 KiB at a time.
    return {first + empty + first, badCrc + first, empty.substr(0, 5), std::string("\x05\x41\x21", 3) + first,
            std::string("\x0f\xc3\x7f", 3) + badCrc};
}

// Two packets whose bodies, of size bytes each, repeat pattern: large enough to take the receiver's
// road for large bodies, the second one after the first has given its buffers back. With countAt,
// the 8 bytes there count the bytes after them, as in front of a byte sequence that ends the body.
std::string largePackets(std::size_t size, const std::string& pattern, bool withCount, std::size_t countAt)
{
    std::vector<unsigned char> body(size);
    for (std::size_t i = 0; i < size; ++i)
        body[i] =
            pattern.empty() ? static_cast<unsigned char>(i) : static_cast<unsigned char>(pattern[i % pattern.size()]);
    if (withCount && countAt + 8 <= size)
    {
        const std::uint64_t count = size - countAt - 8;
        std::memcpy(body.data() + countAt, &count, sizeof(count));
    }
    const std::string wire = fuzz::wireOf(body);
    return wire + wire;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    int bufferSize = 1 + input.byte() % 32;
    const unsigned char shape = input.byte();
    std::size_t chunk = 1 + shape % 64;
    const bool scatters = shape & 0x80;
    const bool tellsReady = shape & 0x40;
    // Large mode: two bodies of 4 KiB to 256 KiB in front of the input's own stream, read in
    // portions and buffers a thousand times larger; with the high bit, each with a count near its
    // start that makes the rest of it a byte sequence read into a vector of its own.
    const unsigned char large = input.byte();
    std::string stream;
    if (large & 1)
    {
        bufferSize *= 1024;
        chunk *= 1024;
        const std::string rest = input.rest();
        stream = largePackets((1 + (large >> 1) % 64) * 4096, rest.substr(0, 64), large & 0x80,
                              rest.empty() ? 0 : static_cast<unsigned char>(rest[0])) +
                 rest;
    }
    else
    {
        stream = input.rest();
    }
    const std::vector<std::string> cut = receive(stream, bufferSize, chunk, scatters, tellsReady);
    if (receive(stream, 4096, 0, true, false) != cut)
        fuzz::fail("the stream reads otherwise when cut differently");
    return 0;
}
