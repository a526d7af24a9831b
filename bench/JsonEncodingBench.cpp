// The JSON packet encoding against the binary one, in one run: a typical call packet (the dispatch
// record of a two-way call, an int and a short string) encoded and decoded per second, MB/s for a
// sequence of 100 000 doubles and for 10 000 short strings, and the rate at which the receivers
// cut packets arriving in 4 KiB reads. Encoding is inserting the values and committing the packet
// into a memory stream; decoding is cutting the packet out of a memory stream in 4 KiB reads and
// extracting the values; cutting is the receiver alone. MB/s counts each encoding's own bytes.
//
//   bench_json_encoding [--benchmark_min_time=<seconds>] [other Google Benchmark flags]
#include "RatioReporter.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "JsonEncoding/PacketProtocol.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IPacketReceiver.h"
#include "ZERB/IRecord.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <benchmark/benchmark.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const size_t doubleCount = 100000;
const size_t stringCount = 10000;
const int bufferSize = 16384;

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

// Gives the bytes of one packet as fast as they are asked for, at most readSize per read.
class MemorySource : public net::IReadDataStream
{
public:
    MemorySource(const std::vector<char>& bytes, size_t readSize) : m_bytes(bytes), m_readSize(readSize) {}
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

const size_t readSize = 4096;

enum class Kind
{
    Binary,
    Json
};

ZERB::IPacketProtocol* makeProtocol(Kind kind)
{
    return kind == Kind::Binary ? BinaryEncoding::createPacketProtocol(nullptr, bufferSize, "UTF8")
                                : JsonEncoding::createPacketProtocol(nullptr, "UTF8");
}

// One protocol for each side, as two cores would have.
struct Encoding
{
    explicit Encoding(Kind kind)
        : sender(makeProtocol(kind)), receiver(makeProtocol(kind)), cutter(receiver->createPacketReceiver(nullptr))
    {
    }

    Common::SmartPtr<ZERB::IPacketProtocol> sender;
    Common::SmartPtr<ZERB::IPacketProtocol> receiver;
    Common::SmartPtr<ZERB::IPacketReceiver> cutter;
    MemorySink sink;

    template <class Write>
    void encode(const Write& write)
    {
        ZERB::PacketPtr packet(sender->createOutPacket(nullptr));
        write(packet->getPacketInserter());
        sink.clear();
        if (!packet->commit(&sink))
            throw std::runtime_error("the sink did not take the packet");
    }

    // Reads until the receiver hands out the packet.
    ZERB::PacketPtr cut(MemorySource& source)
    {
        source.rewind();
        ZERB::IPacket* received = nullptr;
        while (!cutter->receiveData(&source, received))
            if (received == nullptr && !source.more())
                throw std::runtime_error("no complete packet");
        return ZERB::PacketPtr(received);
    }
};

// The packet's own names: the header is its member "Dispatch", as the core writes it.
char const* packetNames[] = {"Dispatch", "Error", "Result", "Notify", "Invoke", ""};

char const* argumentNames[] = {"count", "name", ""};

void writeCall(ZERB::IPacketInserter& out)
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

void readCall(ZERB::IPacketExtractor& in)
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

const std::vector<double>& doubles()
{
    static const std::vector<double> values = [] {
        std::vector<double> v(doubleCount);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<double>(i) * 1.25;
        return v;
    }();
    return values;
}

const std::vector<std::string>& strings()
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
    Doubles,
    Strings
};

void write(Payload payload, ZERB::IPacketInserter& out)
{
    switch (payload)
    {
    case Payload::Call:
        writeCall(out);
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
    }
}

// Where decoded sequences go; kept from packet to packet like the buffers of the pools, so that
// the system's page faults on fresh memory stay out of the figures.
struct Destinations
{
    std::vector<double> doubles;
    std::vector<std::string> strings;
};

void read(Payload payload, ZERB::IPacketExtractor& in, Destinations& into)
{
    switch (payload)
    {
    case Payload::Call:
        readCall(in);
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
    }
}

// The packet's wire form, encoded once.
std::vector<char> wireOf(Kind kind, Payload payload)
{
    Encoding encoding(kind);
    encoding.encode([&](ZERB::IPacketInserter& out) { write(payload, out); });
    return encoding.sink.bytes();
}

void reportSize(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["packet_bytes"] = static_cast<double>(bytes);
}

void Encode(benchmark::State& state, Kind kind, Payload payload)
{
    const size_t size = wireOf(kind, payload).size();
    Encoding encoding(kind);
    const auto writePayload = [&](ZERB::IPacketInserter& out) { write(payload, out); };
    encoding.encode(writePayload);
    for (auto _ : state)
        encoding.encode(writePayload);
    reportSize(state, size);
}

void Decode(benchmark::State& state, Kind kind, Payload payload)
{
    const std::vector<char> wire = wireOf(kind, payload);
    Encoding encoding(kind);
    MemorySource source(wire, readSize);
    Destinations destinations;
    read(payload, encoding.cut(source)->getPacketExtractor(), destinations);
    for (auto _ : state)
        read(payload, encoding.cut(source)->getPacketExtractor(), destinations);
    reportSize(state, wire.size());
}

void Cut(benchmark::State& state, Kind kind, Payload payload)
{
    const std::vector<char> wire = wireOf(kind, payload);
    Encoding encoding(kind);
    MemorySource source(wire, readSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(encoding.cut(source).get());
    reportSize(state, wire.size());
}

#define BOTH(function, name, payload, unit)                                                                            \
    BENCHMARK_CAPTURE(function, Binary##name, Kind::Binary, payload)->Unit(unit);                                      \
    BENCHMARK_CAPTURE(function, Json##name, Kind::Json, payload)->Unit(unit)

BOTH(Encode, Call, Payload::Call, benchmark::kNanosecond);
BOTH(Decode, Call, Payload::Call, benchmark::kNanosecond);
BOTH(Encode, Doubles100k, Payload::Doubles, benchmark::kMicrosecond);
BOTH(Decode, Doubles100k, Payload::Doubles, benchmark::kMicrosecond);
BOTH(Cut, Doubles100k, Payload::Doubles, benchmark::kMicrosecond);
BOTH(Encode, Strings10k, Payload::Strings, benchmark::kMicrosecond);
BOTH(Decode, Strings10k, Payload::Strings, benchmark::kMicrosecond);
BOTH(Cut, Strings10k, Payload::Strings, benchmark::kMicrosecond);

// Packets per second and MB/s of each encoding, and JSON's rate as a share of binary's.
void printRatios(const RatioReporter& reporter, const char* what, const char* side, const std::string& payload)
{
    const std::string binary = std::string(side) + "/Binary" + payload;
    const std::string json = std::string(side) + "/Json" + payload;
    const double binaryRate = reporter.rate(binary);
    const double jsonRate = reporter.rate(json);
    if (binaryRate == 0 || jsonRate == 0)
        return;
    std::printf("%-20s %-6s binary %11.0f packets/s %8.1f MB/s   json %11.0f packets/s %8.1f MB/s   json/binary %.3f\n",
                what, side, binaryRate, binaryRate * reporter.counter(binary, "packet_bytes") / 1e6, jsonRate,
                jsonRate * reporter.counter(json, "packet_bytes") / 1e6, jsonRate / binaryRate);
}

} // namespace

int main(int argc, char** argv)
{
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const char* side : {"Encode", "Decode"})
        printRatios(reporter, "call packet", side, "Call");
    for (const char* side : {"Encode", "Decode", "Cut"})
        printRatios(reporter, "100k doubles", side, "Doubles100k");
    for (const char* side : {"Encode", "Decode", "Cut"})
        printRatios(reporter, "10k short strings", side, "Strings10k");
    benchmark::Shutdown();
    log4cxx::LogManager::shutdown();
    return 0;
}
