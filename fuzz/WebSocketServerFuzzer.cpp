// What a WebSocket client sends to our server, as the server-side layered channel reads it off the
// channel below in whatever portions arrive: the opening handshake, frames of every kind, the
// closing handshake, or anything else. The channel hands the payloads of binary messages to an
// echoing handler; whatever the bytes and however they are cut, nothing breaks, the handler never
// gets more payload than arrived, and the same bytes cut differently give the handler the same
// payload and end the connection the same way. Half of the runs take the connection as established
// before it starts (messages of up to 64 MiB), the other half as a peer nobody knows yet (64 KiB):
// a frame header announcing more than the bound in force ends the connection, never the process.
// Before each portion is read the channel is asked whether the client has ended its sending, which
// looks at the bytes waiting below; once it says so it keeps saying so. The client's stream ends
// as a half-close, which the handler does not keep.
#include "EchoHandler.h"
#include "FuzzSupport.h"

#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "websocket/WSChannel.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The accepted connection below the layered channel: hands out the client's bytes one portion
// per read, takes every byte written.
class FakeChannel : public net::IChannel, public net::IReadDataStream, public net::IWriteDataStream
{
public:
    const char* getLocalURI() const override { return "tcp://127.0.0.1:8080"; }
    const char* getRemoteURI() const override { return "tcp://127.0.0.1:40000"; }
    const char* ToString() const override { return "tcp://127.0.0.1:8080 <-> tcp://127.0.0.1:40000"; }
    void close() override { closed = true; }
    net::IWriteDataStream* getWriteDataStream() override { return this; }
    net::IChannelHandler* getChannelHandler() const override { return nullptr; }
    void setChannelHandler(net::IChannelHandler*) override {}

    int recv(int size, void* buffer) override
    {
        const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size), portion.size()));
        std::memcpy(buffer, portion.data(), static_cast<std::size_t>(count));
        portion.erase(0, static_cast<std::size_t>(count));
        return count;
    }
    int send(int size, const void* data) override
    {
        written.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        return size;
    }
    int peekReceived(int size, void* buffer) override
    {
        const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size), portion.size()));
        std::memcpy(buffer, portion.data(), static_cast<std::size_t>(count));
        return count;
    }

    std::string portion;
    std::string written;
    bool closed = false;
};

struct Outcome
{
    std::string received;
    bool alive = false;
    int ends = 0;
    bool operator==(const Outcome& o) const { return received == o.received && alive == o.alive && ends == o.ends; }
};

Outcome serve(const std::vector<std::string>& portions, std::size_t total, bool established)
{
    const Common::SmartPtr<FakeChannel> below(new FakeChannel);
    const Common::SmartPtr<websocket::WSChannel> channel(new websocket::WSChannel(262144, 262144, false, true, 65536));
    const Common::SmartPtr<fuzz::EchoHandler> handler(new fuzz::EchoHandler(channel->getWriteDataStream()));
    if (established)
        channel->markEstablished();
    channel->accept(below.get(), nullptr);
    channel->setChannelHandler(handler.get());
    bool ended = false;
    for (const std::string& portion : portions)
    {
        below->portion = portion;
        const bool endedBefore = ended;
        ended = channel->peerEndedSending();
        if (endedBefore && !ended)
            fuzz::fail("the client's end of sending was told, then taken back");
        while (!below->portion.empty() && !below->closed)
            channel->onRead(below.get());
        if (channel->hasDataToWrite())
            channel->onWrite(below.get());
    }
    Outcome outcome;
    outcome.alive = channel->isAlive();
    // The client's end of the connection, as its stream's end (a half-close the handler does not keep).
    if (!below->closed && !channel->onInputEnded())
        channel->onClose();
    channel->close();
    outcome.received = handler->received;
    outcome.ends = handler->ends;
    if (outcome.received.size() > total)
        fuzz::fail("more payload than bytes arrived");
    if (outcome.ends > 1)
        fuzz::fail("the handler heard the end twice");
    return outcome;
}

std::string maskedFrame(unsigned char first, const std::string& payload)
{
    std::string frame(1, static_cast<char>(first));
    frame += static_cast<char>(0x80 | payload.size()); // short payloads only
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

const char* const kUpgrade = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

} // namespace

std::vector<std::string> fuzz::seeds()
{
    const std::string upgrade = kUpgrade;
    // The bytes LLVMFuzzerTestOneInput reads first (three portion sizes, then whether the
    // connection is established) ahead of the client's bytes.
    const auto seed = [](bool established, const std::string& stream) {
        return std::string("\x05\x40\x02", 3) + (established ? '\x01' : '\x00') + stream;
    };
    // A first frame announcing one byte more than a handshake object, and one announcing 60 MiB.
    const std::string pastTheFirstBound = std::string("\x82\xff\x00\x00\x00\x00\x00\x01\x00\x01\x11\x22\x33\x44", 14);
    const std::string sixtyMiB = std::string("\x82\xff\x00\x00\x00\x00\x03\xc0\x00\x00\x11\x22\x33\x44", 14);
    std::vector<std::string> all;
    for (const bool established : {false, true})
    {
        for (const std::string& stream :
             {upgrade + maskedFrame(0x82, "hello") + maskedFrame(0x88, std::string("\x03\xe8", 2) + "bye"),
              upgrade + maskedFrame(0x81, "text is dropped") + maskedFrame(0x82, "binary"),
              upgrade + maskedFrame(0x02, "frag") + maskedFrame(0x89, "ping") + maskedFrame(0x80, "ment"),
              upgrade + maskedFrame(0x82, "") + std::string("\x82\x7e\x00\x80", 4),
              upgrade + pastTheFirstBound + "abcd", upgrade + sixtyMiB + "abcd",
              std::string("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")})
            all.push_back(seed(established, stream));
    }
    return all;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const std::vector<std::size_t> sizes = {input.byte() % 16u + 1u, input.byte() % 200u + 1u, input.byte() % 3u + 1u};
    const bool established = (input.byte() & 1u) != 0;
    // websocketpp refuses a handshake read whose bytes pass its header limit (16000) before it
    // looks for the header's end, so only shorter inputs read alike however they are cut.
    const std::string stream = input.bytes(12000);
    const Outcome atOnce = serve({stream}, stream.size(), established);
    if (!(serve(fuzz::chunks(stream, sizes), stream.size(), established) == atOnce))
        fuzz::fail("the client's bytes read otherwise when cut differently");
    return 0;
}
