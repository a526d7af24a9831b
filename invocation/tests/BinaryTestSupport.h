// Doubles and helpers shared by the binary encoding's self-tests: streams that move a chosen
// number of bytes per call, small records, counted doubles of a core, a connection and an
// object, and wire round trips.
#pragma once

#include "FakeCore.h"
#include "ZERB/IConnection.h"
#include "ZERB/ICore.h"
#include "ZERB/IObject.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IRecord.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace binarytest {

using Bytes = std::vector<unsigned char>;

// The logger of the binary encoding's internal exceptions.
const char* const kExceptionLogger = "ZERB.Exceptions.BinaryEncoding.InternalException";

// left followed by right.
Bytes operator+(Bytes left, const Bytes& right);

// "09 00 00 ..." for assertion messages.
std::string hex(const Bytes& bytes);
Bytes bytesOf(const std::string& text);

// Gives what was fed to it, at most chunk bytes per recv (0: no limit); -1 when it holds nothing.
// A scattering stream fills a recvScatter's pieces as one run, chunk bytes at most, in one call,
// as a socket's recvmsg does; otherwise recvScatter falls back to one recv per piece.
class FeedStream : public net::IReadDataStream
{
public:
    explicit FeedStream(std::size_t chunk = 0, bool scatters = false)
        : m_chunk(chunk), m_scatters(scatters), m_offset(0), m_calls(0)
    {
    }
    void feed(const Bytes& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
    int recv(int size, void* buffer) override;
    int recvScatter(const Piece* pieces, int count) override;
    std::size_t left() const { return m_bytes.size() - m_offset; }
    std::size_t calls() const { return m_calls; }

private:
    Bytes m_bytes;
    std::size_t m_chunk;
    bool m_scatters;
    std::size_t m_offset;
    std::size_t m_calls;
};

// Takes at most chunk bytes per send (0: no limit); every refuseEvery-th call takes nothing and
// answers refusal (0 or -1), as a full socket does. A gathering stream takes a sendGather's pieces
// as one run, chunk bytes at most, in one call, as a socket's sendmsg does; otherwise sendGather
// falls back to one send per piece.
class TakeStream : public net::IWriteDataStream
{
public:
    explicit TakeStream(std::size_t chunk = 0, std::size_t refuseEvery = 0, int refusal = 0, bool gathers = false)
        : m_chunk(chunk), m_refuseEvery(refuseEvery), m_refusal(refusal), m_gathers(gathers), m_calls(0)
    {
    }
    int send(int size, const void* data) override;
    int sendGather(const Piece* pieces, int count) override;
    Bytes bytes;
    std::size_t calls() const { return m_calls; }

private:
    std::size_t m_chunk;
    std::size_t m_refuseEvery;
    int m_refusal;
    bool m_gathers;
    std::size_t m_calls;
};

// A record whose fields are whatever its functions write and read.
class ScriptedRecord : public ZERB::IRecord
{
public:
    std::function<void(ZERB::IPacketInserter&)> write;
    std::function<void(ZERB::IPacketExtractor&)> read;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

using TestCore = zerbtest::FakeCore;

// A connection that exists only to be pointed at: open, with fixed URIs and no core.
class TestConnection : public virtual ZERB::IConnection
{
public:
    const char* getLocalURI() const override { return "tcp://127.0.0.1:1"; }
    const char* getRemoteURI() const override { return "tcp://127.0.0.1:2"; }
    const char* ToString() const override { return "{Active, test, tcp://127.0.0.1:1 <-> tcp://127.0.0.1:2}"; }
    ZERB::ICore* getCore() const override { return nullptr; }
    bool isOpen() const override { return true; }
    void close(bool) override {}
};

class TestObject : public ZERB::IObject
{
public:
    explicit TestObject(int id) : m_id(id) {}
    const int& getLocalObjectId() const override { return m_id; }
    void heartbeat() override {}
    bool refersToSameObject(ZERB::IObject const* other) const override { return other == this; }
    std::wstring getVersion() override { return std::wstring(); }

private:
    int m_id;
};

// The stored form of what write inserts (protocol "binary" over charset).
Bytes store(const std::function<void(ZERB::IPacketInserter&)>& write, const char* charset = "UTF8");
// Reads bytes as a stored form with read.
void load(const Bytes& bytes, const std::function<void(ZERB::IPacketExtractor&)>& read, const char* charset = "UTF8");

// The wire form of one packet written by write on a protocol with buffers of bufferSize, committed
// to a stream that takes chunk bytes per send (0: all).
Bytes commitPacket(int bufferSize, std::size_t chunk, const std::function<void(ZERB::IPacketInserter&)>& write,
                   const char* charset = "UTF8");
// Feeds wire to a receiver of a protocol with buffers of bufferSize, chunk bytes per recv, and reads
// the one packet it makes with read. Fails the test unless exactly one packet is made.
void receivePacket(int bufferSize, std::size_t chunk, const Bytes& wire,
                   const std::function<void(ZERB::IPacketExtractor&)>& read, const char* charset = "UTF8");

} // namespace binarytest
