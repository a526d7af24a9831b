// The connection handshake's framing and message reader: any bytes, cut
// anywhere, are read without a fault; the cuts never change what is cut out;
// nothing beyond the object bound is kept; at most one object per handshake is
// handled; a request or provide read back from its own writing is the same;
// a side that hands the channel on after the object hands on exactly the bytes
// behind it, however they were cut; the accepting side, with its real handshake
// thread, answers an object it cannot take with that object's error and closes
// the channel once the answer is written, also when the peer has ended its
// sending, and closes it at once when the object grows too large; every object
// it answers so, or that is no request at all, ends in one access line of
// printable ASCII and bounded length, however long or odd its text, and so do
// bytes that never make a whole object once the peer leaves.
#include "FuzzSupport.h"

#include "ZERB/connection/ConnectionHandshakeBase.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "ZERB/connection/HandshakeScanner.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "selftest/CapturingAppender.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using ZERB::HandshakeMessage;
using ZERB::HandshakeScanner;
using ZERB::ResourceResult;

namespace {

// Hands out one portion per recv.
class PortionStream : public net::IReadDataStream
{
public:
    explicit PortionStream(std::vector<std::string> portions) : m_portions(std::move(portions)), m_next(0) {}
    bool empty() const { return m_next == m_portions.size(); }
    int recv(int size, void* buffer) override
    {
        if (empty())
            return -1;
        std::string& portion = m_portions[m_next];
        const size_t count = portion.size() < static_cast<size_t>(size) ? portion.size() : static_cast<size_t>(size);
        portion.copy(static_cast<char*>(buffer), count);
        portion.erase(0, count);
        if (portion.empty())
            ++m_next;
        return static_cast<int>(count);
    }

private:
    std::vector<std::string> m_portions;
    size_t m_next;
};

// Counts what the base hands to its side.
class CountingHandshake : public ZERB::ConnectionHandshakeBase
{
public:
    int handled = 0;

private:
    void onHandleResult(const ResourceResult&) override { ++handled; }
    void onHandleRequest(const char*, const std::vector<std::string>&) override { ++handled; }
    void onHandleProvide(const char*, const std::vector<std::string>&, const std::vector<std::string>&) override
    {
        ++handled;
    }
};

// Keeps what it reads: the connection a handshake hands its channel to.
class CollectingHandler : public net::IChannelHandler
{
public:
    std::string received;

    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream* stream) override
    {
        char buffer[700];
        int got;
        while ((got = stream->recv(static_cast<int>(sizeof buffer), buffer)) > 0)
        {
            received.append(buffer, static_cast<size_t>(got));
            if (got < static_cast<int>(sizeof buffer))
                break;
        }
    }
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override {}
};

// A side whose handled object hands the channel to a collector, as a connecting side does with
// the connection its answer installs.
class HandingOnHandshake : public CountingHandshake
{
public:
    Common::SmartPtr<CollectingHandler> successor{new CollectingHandler};

private:
    Common::SmartPtr<net::IChannelHandler> takeOverReader() override { return successor.get(); }
};

// Takes whatever is sent.
class CollectingWriteStream : public net::IWriteDataStream
{
public:
    std::string taken;
    int send(int size, const void* data) override
    {
        taken.append(static_cast<const char*>(data), static_cast<size_t>(size));
        return size;
    }
};

// An accepted channel without a socket: it holds its handler as a real one does and counts how it
// was closed. Each has a peer of its own, so that a line the handshake thread writes late about an
// earlier one is told apart.
class AcceptedChannel : public net::IChannel
{
public:
    std::atomic<int> closes{0};
    std::atomic<int> gracefulCloses{0};

    AcceptedChannel() : m_remote("tcp://127.0.0.1:50000/" + std::to_string(++s_made)) {}
    const char* getLocalURI() const override { return "tcp://127.0.0.1:7321"; }
    const char* getRemoteURI() const override { return m_remote.c_str(); }
    const char* ToString() const override { return "tcp://127.0.0.1:7321 <-> tcp://127.0.0.1:50000"; }
    void close() override { ++closes; }
    void closeGracefully() override { ++gracefulCloses; }
    net::IWriteDataStream* getWriteDataStream() override { return &m_unused; }
    net::IChannelHandler* getChannelHandler() const override { return m_handler.get(); }
    void setChannelHandler(net::IChannelHandler* handler) override { m_handler = handler; }

private:
    static inline std::atomic<unsigned long> s_made{0};
    const std::string m_remote;
    CollectingWriteStream m_unused;
    Common::SmartPtr<net::IChannelHandler> m_handler;
};

// Refuses every request, as a gateway without a matching rule does.
class RefusingResolver : public ZERB::IConnectionFactoryResolver
{
public:
    ResourceResult resolveConnectionFactory(net::IChannel*, const char*, const std::vector<std::string>&,
                                            Common::SmartPtr<ZERB::IConnectionFactory>&,
                                            Common::SmartPtr<ZERB::IResolveTask>&, std::string&,
                                            Common::IRefCnt*) override
    {
        return ResourceResult(ResourceResult::Rejected, "resource not found", 404);
    }
    Common::SmartPtr<ZERB::ResolveResultImpl> createTaskResult(std::function<bool()>, std::function<bool()>) override
    {
        throw std::logic_error("no tasks here");
    }
    void resolveForwardingConnectionFactory(net::IChannel*, const char*, net::IChannel*,
                                            Common::SmartPtr<ZERB::IConnectionFactory>&,
                                            Common::SmartPtr<ZERB::IConnectionFactory>&) override
    {
        throw std::runtime_error("no relays here");
    }
};

Common::SmartPtr<ZERB::ConnectionHandshakeThread> startHandshakeThread()
{
    const Common::SmartPtr<ZERB::IConnectionFactoryResolver> resolver(new RefusingResolver);
    const Common::SmartPtr<ZERB::ConnectionHandshakeThread> thread(
        new ZERB::ConnectionHandshakeThread(resolver, 15000));
    thread->startProcessing();
    return thread;
}

// The one handshake thread of the accepting side, stopped when the run ends (before its reference
// goes).
ZERB::ConnectionHandshakeThread& handshakeThread()
{
    struct Running
    {
        Common::SmartPtr<ZERB::ConnectionHandshakeThread> thread;
        ~Running() { thread->stopProcessing(); }
    };
    static const Running running{startHandshakeThread()};
    return *running.thread;
}

// What an accepting handshake does with the bytes a peer sends it.
void checkAcceptingSide(const std::string& bytes, const std::vector<size_t>& cuts,
                        const HandshakeScanner::Status status, const std::string& object)
{
    const Common::SmartPtr<AcceptedChannel> channel(new AcceptedChannel);
    const Common::SmartPtr<ZERB::PassiveConnectionHandshake> passive(
        new ZERB::PassiveConnectionHandshake(channel.get(), &handshakeThread()));
    channel->setChannelHandler(passive.get());
    if (!handshakeThread().queueAccepted(passive.get()))
        fuzz::fail("the handshake thread refused an accepted channel");
    const selftest::LogCapture access("ZERB.Access", log4cxx::Level::getInfo());
    PortionStream stream(fuzz::chunks(bytes, cuts));
    for (size_t round = 0; round <= bytes.size() && !stream.empty(); ++round)
        passive->onRead(&stream);

    // The lines the accepting side writes itself, at once: of a refused object, an answer verb, an
    // object past the bound.
    size_t expectedLines = 0;
    if (status == HandshakeScanner::Status::TooLarge)
    {
        if (channel->closes != 1)
            fuzz::fail("an object beyond the bound did not close the channel");
        expectedLines = 1;
    }
    if (status == HandshakeScanner::Status::NeedMore && passive->onInputEnded())
        fuzz::fail("a peer that ended its sending before its object was whole was kept");
    if (status == HandshakeScanner::Status::Complete)
    {
        const HandshakeMessage message = HandshakeMessage::read(object);
        if (message.kind == HandshakeMessage::Kind::Failure)
        {
            // Half-closed, as `printf ... | socat` leaves it: answered all the same.
            if (!passive->onInputEnded())
                fuzz::fail("a peer that ended its sending after its object was not kept for its answer");
            CollectingWriteStream written;
            for (int round = 0; round < 4 && passive->hasDataToWrite(); ++round)
                passive->onWrite(&written);
            if (written.taken != HandshakeMessage::answer(message.outcome))
                fuzz::fail("an object the accepting side cannot take was not answered with its error");
            if (channel->gracefulCloses != 1 || channel->closes != 0)
                fuzz::fail("the channel was not closed once the error was written");
            expectedLines = 1;
        }
        else if (message.kind == HandshakeMessage::Kind::Answer)
            expectedLines = 1;
    }
    std::vector<selftest::CapturedLine> lines = access.lines();
    const std::string peer = std::string("from ") + channel->getRemoteURI();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const selftest::CapturedLine& line) {
                                   return line.message.compare(0, peer.size() + 1, peer + " ") != 0 &&
                                          line.message.compare(0, peer.size() + 1, peer + ":") != 0;
                               }),
                lines.end());
    if (lines.size() != expectedLines)
        fuzz::fail("an object the accepting side answers itself did not end in one access line");
    for (const selftest::CapturedLine& line : lines)
    {
        // The peer's text shows at most 256 bytes of escapes, with its length.
        if (line.message.size() > 1024)
            fuzz::fail("an access line is longer than its bound");
        for (const char c : line.message)
            if (c < 0x20 || c > 0x7e)
                fuzz::fail("an access line holds a byte outside printable ASCII");
    }
    // The peer leaves; the channel lets go of its handler. Bytes that never made a whole object
    // leave one line saying how many there were; no byte, no line.
    passive->onClose();
    channel->setChannelHandler(nullptr);
    if (status != HandshakeScanner::Status::NeedMore)
        return;
    const std::string unfinished = peer + ": no whole request: the client closed after " +
                                   std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte in " : " bytes in ");
    size_t withoutObject = 0;
    for (const selftest::CapturedLine& line : access.lines())
        if (line.message.find("no whole request") != std::string::npos)
        {
            if (line.message.compare(0, unfinished.size(), unfinished) != 0)
                fuzz::fail("the line of bytes without a whole object does not say how many");
            ++withoutObject;
        }
    if (withoutObject != (bytes.empty() ? 0 : 1))
        fuzz::fail("bytes without a whole object did not end in one access line");
}

struct Scan
{
    HandshakeScanner::Status status;
    std::string object;
};

Scan scanAll(const std::vector<std::string>& portions)
{
    HandshakeScanner scanner;
    size_t taken = 0;
    for (const std::string& portion : portions)
    {
        size_t consumed = 0;
        const HandshakeScanner::Status status = scanner.feed(portion.data(), portion.size(), consumed);
        if (consumed > portion.size())
            fuzz::fail("the scanner took more than it was given");
        // Whatever the bytes are, blanks before the object too: the bound and the one byte past it.
        taken += consumed;
        if (taken > HandshakeScanner::kMaxObjectBytes + 1)
            fuzz::fail("the scanner took more than its bound");
        if (status != HandshakeScanner::Status::NeedMore)
            return {status, status == HandshakeScanner::Status::Complete ? scanner.object() : std::string()};
        if (consumed != portion.size())
            fuzz::fail("the scanner stopped early without an outcome");
    }
    return {HandshakeScanner::Status::NeedMore, std::string()};
}

void checkRoundTrip(const HandshakeMessage& message)
{
    if (message.kind == HandshakeMessage::Kind::Request)
    {
        const HandshakeMessage back =
            HandshakeMessage::read(HandshakeMessage::request(message.name, message.encodings));
        if (back.kind != message.kind || back.name != message.name || back.encodings != message.encodings)
            fuzz::fail("a request does not read back as written");
    }
    else if (message.kind == HandshakeMessage::Kind::Provide)
    {
        const HandshakeMessage back =
            HandshakeMessage::read(HandshakeMessage::provide(message.name, message.encodings, message.redirects));
        if (back.kind != message.kind || back.name != message.name || back.encodings != message.encodings ||
            back.redirects != message.redirects)
            fuzz::fail("a provide does not read back as written");
    }
    else if (message.kind == HandshakeMessage::Kind::Answer && message.outcome.code != ResourceResult::Rejected)
    {
        const HandshakeMessage back = HandshakeMessage::read(HandshakeMessage::answer(message.outcome));
        if (back.outcome.code != message.outcome.code || back.outcome.text != message.outcome.text)
            fuzz::fail("an answer does not read back as written");
    }
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {
        std::string("\x03\x00", 2) + HandshakeMessage::request("/a{b}[c]\"d\\", {"binary", "json"}),
        std::string("\x01\x00", 2) + HandshakeMessage::provide("c00kie", {"json"}, {"tcp://127.0.0.1:9/"}),
        std::string("\x07\x05", 2) + HandshakeMessage::answer(ResourceResult(-10, "No such thing", 404)),
        std::string("\x00\x00", 2) + HandshakeMessage::answer(ResourceResult(1, "tcp://h:1/x", 0)) + "{\"zerb\":1}",
        std::string("\x02\x01", 2) + "}]\r\n" + HandshakeMessage::answer(ResourceResult(0, "json", 0)),
        std::string("\x00\x00", 2) + "{\"error\":{\"code\":1099511627776,"
                                     "\"message\":\"m\"},\"zerb\":\"1.5\"}",
        std::string("\x00\x00", 2) + "{\"request\":{\"resource\":\"/a\\u0000/../b\",\"encoding\":[]},\"zerb\":\"1.5\"}",
        std::string("\x05\x00", 2) + "{\"request\": nope}",
        std::string("\x00\x00", 2) + "{\"request\":{\"resource\":\"x' (rule 'm'): accepted 'binary' in 3 ms\","
                                     "\"encoding\":[\"json\"]},\"zerb\":\"9.9\"}",
        std::string("\x00\x00", 2) + "{\"request\":{\"resource\":\"/caf\xc3\xa9\x01\x1f\"},\"zerb\":\"1.5\"}",
        // Blanks before an object, past the bound in all.
        std::string("\x00\x00", 2) + std::string(HandshakeScanner::kMaxObjectBytes, ' ') + "{\"request\":[]}",
        // Just past the bound on an object's size.
        std::string("\x00\x00", 2) + "{\"request\":[\"" + std::string(HandshakeScanner::kMaxObjectBytes, 'x') + "\"]}",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const std::vector<size_t> cuts = {input.byte(), input.byte()};
    const std::string bytes = input.rest();

    // Whole or in portions, the scanner cuts out the same object.
    const Scan whole = scanAll({bytes});
    const Scan cut = scanAll(fuzz::chunks(bytes, cuts));
    if (whole.status != cut.status || whole.object != cut.object)
        fuzz::fail("the cuts changed what the scanner found");
    if (whole.object.size() > HandshakeScanner::kMaxObjectBytes)
        fuzz::fail("the scanner kept more than its bound");
    if (whole.status == HandshakeScanner::Status::Complete)
        checkRoundTrip(HandshakeMessage::read(whole.object));

    // Through the channel handler: one object at most is handled, whatever
    // follows.
    Common::SmartPtr<CountingHandshake> handshake(new CountingHandshake);
    PortionStream stream(fuzz::chunks(bytes, cuts));
    for (size_t round = 0; round <= bytes.size() && !stream.empty(); ++round)
        handshake->onRead(&stream);
    handshake->onClose();
    if (handshake->handled > 2)
        fuzz::fail("more than one object and the end were handled");

    checkAcceptingSide(bytes, cuts, whole.status, whole.object);

    // Handed on: the channel's reads go to the successor once the object is handled, and it sees
    // every byte behind the object exactly once.
    if (whole.status == HandshakeScanner::Status::Complete)
    {
        HandshakeScanner scanner;
        size_t objectEnd = 0;
        scanner.feed(bytes.data(), bytes.size(), objectEnd);
        Common::SmartPtr<HandingOnHandshake> handing(new HandingOnHandshake);
        PortionStream portions(fuzz::chunks(bytes, cuts));
        for (size_t round = 0; round <= bytes.size() && !portions.empty(); ++round)
        {
            if (handing->handled == 0)
                handing->onRead(&portions);
            else
                handing->successor->onRead(&portions);
        }
        if (handing->successor->received != bytes.substr(objectEnd))
            fuzz::fail("the bytes behind the object did not reach the successor whole");
    }
    return 0;
}
