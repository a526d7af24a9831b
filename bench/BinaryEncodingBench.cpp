// The binary packet encoding against memcpy of the same bytes, in one run: a typical call packet
// (the dispatch record of a two-way call, an int and a short string) encoded and decoded per
// second, and MB/s for a sequence of 10 million doubles and for 100 000 short strings. Encoding is
// inserting the values and committing the packet into a memory stream; decoding is cutting the
// packet out of a memory stream and extracting the values. The ceiling copies the packet's bytes
// once with memcpy. MB/s counts the packet's bytes.
//
//   bench_binary [--benchmark_min_time=<seconds>] [other Google Benchmark flags]
#include "RatioReporter.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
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

const size_t doubleCount = 10000000;
const size_t stringCount = 100000;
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

// Gives the bytes of one packet as fast as they are asked for.
class MemorySource : public net::IReadDataStream
{
public:
    explicit MemorySource(const std::vector<char>& bytes) : m_bytes(bytes) {}
    int recv(int size, void* buffer) override
    {
        const size_t count = std::min(static_cast<size_t>(size), m_bytes.size() - m_offset);
        if (count == 0)
            return -1;
        std::memcpy(buffer, m_bytes.data() + m_offset, count);
        m_offset += count;
        return static_cast<int>(count);
    }
    void rewind() { m_offset = 0; }

private:
    const std::vector<char>& m_bytes;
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

// One protocol with its pool for each side, as two cores would have.
struct Encoding
{
    Common::SmartPtr<ZERB::IPacketProtocol> sender = BinaryEncoding::createPacketProtocol(nullptr, bufferSize, "UTF8");
    Common::SmartPtr<ZERB::IPacketProtocol> receiver = BinaryEncoding::createPacketProtocol(nullptr, bufferSize, "UTF8");
    Common::SmartPtr<ZERB::IPacketReceiver> cutter = receiver->createPacketReceiver(nullptr);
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

    template <class Read>
    void decode(MemorySource& source, const Read& read)
    {
        source.rewind();
        ZERB::IPacket* received = nullptr;
        if (!cutter->receiveData(&source, received))
            throw std::runtime_error("no complete packet");
        ZERB::PacketPtr packet(received);
        read(packet->getPacketExtractor());
    }
};

void writeCall(ZERB::IPacketInserter& out)
{
    CallHeader header;
    header.objectId = 17;
    header.methodId = 5;
    header.completionHandlerId = 1234;
    out.insertRecord(0, header);
    static char const* names[] = {"count", "name", ""};
    out.enterScope(names);
    out.insertInt(0, 42);
    out.insertString(1, std::string("temperature"));
    out.leaveScope();
}

void readCall(ZERB::IPacketExtractor& in)
{
    CallHeader header;
    int count = 0;
    std::string name;
    in.extractRecord(0, header);
    in.extractInt(0, count);
    in.extractString(1, name);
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
        out.insertDoubleSequence(0, doubles());
        break;
    case Payload::Strings:
        out.insertStringSequence(0, strings());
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
        in.extractDoubleSequence(0, into.doubles);
        if (into.doubles.size() != doubleCount || into.doubles.back() != doubles().back())
            throw std::runtime_error("doubles decoded wrongly");
        break;
    case Payload::Strings:
        in.extractStringSequence(0, into.strings);
        if (into.strings.size() != stringCount || into.strings.back() != strings().back())
            throw std::runtime_error("strings decoded wrongly");
        break;
    }
}

// The packet's wire form, encoded once.
std::vector<char> wireOf(Payload payload)
{
    Encoding encoding;
    encoding.encode([&](ZERB::IPacketInserter& out) { write(payload, out); });
    return encoding.sink.bytes();
}

void reportSize(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["packet_bytes"] = static_cast<double>(bytes);
}

void Encode(benchmark::State& state, Payload payload)
{
    const size_t size = wireOf(payload).size();
    Encoding encoding;
    const auto writePayload = [&](ZERB::IPacketInserter& out) { write(payload, out); };
    // Once untimed, so that the pool and the sink hold their memory as in a running core.
    encoding.encode(writePayload);
    for (auto _ : state)
        encoding.encode(writePayload);
    reportSize(state, size);
}

void Decode(benchmark::State& state, Payload payload)
{
    const std::vector<char> wire = wireOf(payload);
    Encoding encoding;
    MemorySource source(wire);
    Destinations destinations;
    const auto readPayload = [&](ZERB::IPacketExtractor& in) { read(payload, in, destinations); };
    encoding.decode(source, readPayload);
    for (auto _ : state)
        encoding.decode(source, readPayload);
    reportSize(state, wire.size());
}

void Memcpy(benchmark::State& state, Payload payload)
{
    const std::vector<char> wire = wireOf(payload);
    std::vector<char> copy(wire.size());
    for (auto _ : state)
    {
        std::memcpy(copy.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    reportSize(state, wire.size());
}

BENCHMARK_CAPTURE(Encode, Call, Payload::Call);
BENCHMARK_CAPTURE(Decode, Call, Payload::Call);
BENCHMARK_CAPTURE(Memcpy, Call, Payload::Call);
BENCHMARK_CAPTURE(Encode, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, Strings100k, Payload::Strings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, Strings100k, Payload::Strings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, Strings100k, Payload::Strings)->Unit(benchmark::kMillisecond);

// Packets per second and MB/s of encoding and decoding, and their ratio to memcpy.
void printRatios(const RatioReporter& reporter, const char* what, const std::string& payload)
{
    const double copy = reporter.rate("Memcpy/" + payload);
    const double wireSize = reporter.counter("Memcpy/" + payload, "packet_bytes");
    if (copy == 0 || wireSize == 0)
        return;
    for (const char* side : {"Encode", "Decode"})
    {
        const double packets = reporter.rate(std::string(side) + "/" + payload);
        if (packets == 0)
            continue;
        std::printf("%-22s %s %12.0f packets/s %9.1f MB/s   memcpy %9.1f MB/s   ratio %.3f\n", what, side, packets,
                    packets * wireSize / 1e6, copy * wireSize / 1e6,
                    packets / copy);
    }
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
    printRatios(reporter, "call packet", "Call");
    printRatios(reporter, "10M doubles", "Doubles10M");
    printRatios(reporter, "100k short strings", "Strings100k");
    benchmark::Shutdown();
    log4cxx::LogManager::shutdown();
    return 0;
}
