// What the encoding benchmarks share: memory streams standing in for a socket, the typical call
// packet, the sequences of doubles, short strings and integers written and read back, the figures
// each run reports and the benchmarks' main.
#pragma once

#include "RatioReporter.h"

#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IRecord.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace encodingbench {

// The lengths of the sequences, chosen by each benchmark.
extern const size_t doubleCount;
extern const size_t stringCount;
extern const size_t integerCount;

// Takes every byte offered into memory that is reused from packet to packet, as a socket would.
class MemorySink : public net::IWriteDataStream
{
public:
    int send(int size, const void* data) override
    {
        if (m_bytes.size() < m_used + static_cast<size_t>(size))
            m_bytes.resize(std::max(m_bytes.size() * 2, m_used + static_cast<size_t>(size)));
        std::memcpy(m_bytes.data() + m_used, data, static_cast<size_t>(size));
        m_used += static_cast<size_t>(size);
        return size;
    }
    void clear() { m_used = 0; }
    std::vector<char> bytes() const { return std::vector<char>(m_bytes.begin(), m_bytes.begin() + m_used); }

private:
    std::vector<char> m_bytes;
    size_t m_used = 0;
};

// Gives the bytes of one packet as fast as they are asked for, at most readSize per read; -1 once
// they are all gone.
class MemorySource : public net::IReadDataStream
{
public:
    explicit MemorySource(const std::vector<char>& bytes, size_t readSize = std::numeric_limits<size_t>::max())
        : m_bytes(bytes), m_readSize(readSize)
    {
    }
    int recv(int size, void* buffer) override
    {
        const size_t count = std::min({static_cast<size_t>(size), m_readSize, m_bytes.size() - m_offset});
        if (count == 0)
            return -1;
        std::memcpy(buffer, m_bytes.data() + m_offset, count);
        m_offset += count;
        return static_cast<int>(count);
    }
    void rewind() { m_offset = 0; }
    bool more() const { return m_offset < m_bytes.size(); }

private:
    const std::vector<char>& m_bytes;
    size_t m_readSize;
    size_t m_offset = 0;
};

// The header record that the core writes first into a two-way call: its type and the invoke part.
struct CallHeader final : ZERB::IRecord
{
    unsigned char type = 'I';
    int objectId = 0;
    int methodId = 0;
    int completionHandlerId = 0;

    void insertSelf(ZERB::IPacketInserter& out) const override
    {
        out.enterScope(getFieldNameScope());
        out.insertByte(0, type);
        out.enterScope(invokeFieldNames());
        out.insertInt(0, objectId);
        out.insertInt(1, methodId);
        out.insertInt(2, completionHandlerId);
        out.leaveScope();
        out.leaveScope();
    }
    void extractSelf(ZERB::IPacketExtractor& in) override
    {
        in.enterScope(getFieldNameScope());
        in.extractByte(0, type);
        in.enterScope(invokeFieldNames());
        in.extractInt(0, objectId);
        in.extractInt(1, methodId);
        in.extractInt(2, completionHandlerId);
        in.leaveScope();
        in.leaveScope();
    }
    char const** getFieldNameScope() const override
    {
        static char const* names[] = {"type", "error", "result", "notify", "invoke", "notifyS", "invokeS", ""};
        return names;
    }
    // The invoke part's field names, the same for both directions.
    static char const** invokeFieldNames()
    {
        static char const* names[] = {"objectId", "methodId", "completionHandlerId", ""};
        return names;
    }
};

// The header record of a two-way call's answer: its type and the result part.
struct ResultHeader final : ZERB::IRecord
{
    unsigned char type = 'R';
    int completionHandlerId = 0;

    void insertSelf(ZERB::IPacketInserter& out) const override
    {
        out.enterScope(CallHeader().getFieldNameScope());
        out.insertByte(0, type);
        out.enterScope(resultFieldNames());
        out.insertInt(0, completionHandlerId);
        out.leaveScope();
        out.leaveScope();
    }
    void extractSelf(ZERB::IPacketExtractor& in) override
    {
        in.enterScope(CallHeader().getFieldNameScope());
        in.extractByte(0, type);
        in.enterScope(resultFieldNames());
        in.extractInt(0, completionHandlerId);
        in.leaveScope();
        in.leaveScope();
    }
    char const** getFieldNameScope() const override { return CallHeader().getFieldNameScope(); }
    static char const** resultFieldNames()
    {
        static char const* names[] = {"completionHandlerId", ""};
        return names;
    }
};

// The packet's own names: the header is its member "Dispatch", as the core writes it.
inline char const* packetNames[] = {"Dispatch", "Error", "Result", "Notify", "Invoke", ""};

inline char const* argumentNames[] = {"count", "name", ""};

inline void writeCall(ZERB::IPacketInserter& out)
{
    CallHeader header;
    header.objectId = 17;
    header.methodId = 5;
    header.completionHandlerId = 1234;
    out.enterScope(packetNames);
    out.insertRecord(0, header);
    out.leaveScope();
    out.enterScope(argumentNames);
    out.insertInt(0, 42);
    out.insertString(1, std::string("temperature"));
    out.leaveScope();
}

inline void readCall(ZERB::IPacketExtractor& in)
{
    CallHeader header;
    int count = 0;
    std::string name;
    in.enterScope(packetNames);
    in.extractRecord(0, header);
    in.leaveScope();
    in.enterScope(argumentNames);
    in.extractInt(0, count);
    in.extractString(1, name);
    in.leaveScope();
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(name.data());
    if (header.completionHandlerId != 1234 || name != "temperature")
        throw std::runtime_error("call decoded wrongly");
}

inline char const* resultNames[] = {"result", ""};

// The answer to writeCall's call: the result header and an int.
inline void writeReply(ZERB::IPacketInserter& out)
{
    ResultHeader header;
    header.completionHandlerId = 1234;
    out.enterScope(packetNames);
    out.insertRecord(0, header);
    out.leaveScope();
    out.enterScope(resultNames);
    out.insertInt(0, 43);
    out.leaveScope();
}

inline void readReply(ZERB::IPacketExtractor& in)
{
    ResultHeader header;
    int result = 0;
    in.enterScope(packetNames);
    in.extractRecord(0, header);
    in.leaveScope();
    in.enterScope(resultNames);
    in.extractInt(0, result);
    in.leaveScope();
    benchmark::DoNotOptimize(result);
    if (header.completionHandlerId != 1234 || result != 43)
        throw std::runtime_error("reply decoded wrongly");
}

inline const std::vector<double>& doubles()
{
    static const std::vector<double> values = [] {
        std::vector<double> v(doubleCount);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<double>(i) * 1.25;
        return v;
    }();
    return values;
}

// Element numbers as a set of 100 013 elements holds them.
inline const std::vector<int>& integers()
{
    static const std::vector<int> values = [] {
        std::vector<int> v(integerCount);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<int>(i) + 1;
        return v;
    }();
    return values;
}

inline const std::vector<std::string>& strings()
{
    static const std::vector<std::string> values = [] {
        std::vector<std::string> v(stringCount);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = "element-" + std::to_string(i);
        return v;
    }();
    return values;
}

enum class Payload
{
    Call,
    Reply,
    Doubles,
    Strings,
    Integers
};

inline void write(Payload payload, ZERB::IPacketInserter& out)
{
    switch (payload)
    {
    case Payload::Call:
        writeCall(out);
        break;
    case Payload::Reply:
        writeReply(out);
        break;
    case Payload::Doubles:
        out.enterScope(packetNames);
        out.insertDoubleSequence(0, doubles());
        out.leaveScope();
        break;
    case Payload::Strings:
        out.enterScope(packetNames);
        out.insertStringSequence(0, strings());
        out.leaveScope();
        break;
    case Payload::Integers:
        out.enterScope(packetNames);
        out.insertIntSequence(0, integers());
        out.leaveScope();
        break;
    }
}

// Where decoded sequences go; kept from packet to packet like the buffers of the pools, so that
// the system's page faults on fresh memory stay out of the figures.
struct Destinations
{
    std::vector<double> doubles;
    std::vector<std::string> strings;
    std::vector<int> integers;
};

inline void read(Payload payload, ZERB::IPacketExtractor& in, Destinations& into)
{
    switch (payload)
    {
    case Payload::Call:
        readCall(in);
        break;
    case Payload::Reply:
        readReply(in);
        break;
    case Payload::Doubles:
        in.enterScope(packetNames);
        in.extractDoubleSequence(0, into.doubles);
        in.leaveScope();
        if (into.doubles.size() != doubleCount || into.doubles.back() != doubles().back())
            throw std::runtime_error("doubles decoded wrongly");
        break;
    case Payload::Strings:
        in.enterScope(packetNames);
        in.extractStringSequence(0, into.strings);
        in.leaveScope();
        if (into.strings.size() != stringCount || into.strings.back() != strings().back())
            throw std::runtime_error("strings decoded wrongly");
        break;
    case Payload::Integers:
        in.enterScope(packetNames);
        in.extractIntSequence(0, into.integers);
        in.leaveScope();
        if (into.integers != integers())
            throw std::runtime_error("integers decoded wrongly");
        break;
    }
}

// Writes one packet with write and commits it into the sink, as a connection sends it.
template <class Write>
void encodeInto(ZERB::IPacketProtocol& sender, MemorySink& sink, const Write& write)
{
    ZERB::PacketPtr packet(sender.createOutPacket(nullptr));
    write(packet->getPacketInserter());
    sink.clear();
    if (!packet->commit(&sink))
        throw std::runtime_error("the sink did not take the packet");
}

// The packets of one small two-way call in ns: its request and its answer, each encoded and
// decoded, and their sum. runName names the run of a side ("Encode", "Decode") and a payload
// ("Call", "Reply"); nothing is printed when a run is missing.
inline void printCallCost(const RatioReporter& reporter, const char* encoding,
                          const std::function<std::string(const char*, const char*)>& runName)
{
    double ns[4];
    int index = 0;
    for (const char* payload : {"Call", "Reply"})
        for (const char* side : {"Encode", "Decode"})
        {
            const double rate = reporter.rate(runName(side, payload));
            if (rate == 0)
                return;
            ns[index++] = 1e9 / rate;
        }
    std::printf("%-6s per call: encode request %5.0f ns, decode request %5.0f ns, encode reply %5.0f ns, "
                "decode reply %5.0f ns, total %5.0f ns\n",
                encoding, ns[0], ns[1], ns[2], ns[3], ns[0] + ns[1] + ns[2] + ns[3]);
}

// The figures of a run over packets of the given size: bytes and packets per second, and the size.
inline void reportSize(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["packets_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["packet_bytes"] = static_cast<double>(bytes);
}

} // namespace encodingbench
