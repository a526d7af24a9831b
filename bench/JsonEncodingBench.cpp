// The JSON packet encoding against the binary one, in one run: a typical call packet (the dispatch
// record of a two-way call, an int and a short string) encoded and decoded per second, MB/s for a
// sequence of 100 000 doubles and for 10 000 short strings, and the rate at which the receivers
// cut packets arriving in 4 KiB reads, with the time per element of the sequences; and the same
// for the 100 013 element numbers of a large set. Encoding is inserting the values and committing
// the packet into a memory stream; decoding is cutting the packet out of a memory stream in 4 KiB
// reads and extracting the values; cutting is the receiver alone. MB/s counts each encoding's own
// bytes.
//
//   bench_json_encoding [--benchmark_min_time=<seconds>] [other Google Benchmark flags]
#include "EncodingBenchSupport.h"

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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace encodingbench {
const size_t doubleCount = 100000;
const size_t stringCount = 10000;
const size_t integerCount = 100013;
} // namespace encodingbench

namespace {

using namespace encodingbench;

const int bufferSize = 16384;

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
        encodeInto(*sender, sink, write);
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

// The packet's wire form, encoded once.
std::vector<char> wireOf(Kind kind, Payload payload)
{
    Encoding encoding(kind);
    encoding.encode([&](ZERB::IPacketInserter& out) { write(payload, out); });
    return encoding.sink.bytes();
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
BOTH(Encode, Reply, Payload::Reply, benchmark::kNanosecond);
BOTH(Decode, Reply, Payload::Reply, benchmark::kNanosecond);
BOTH(Encode, Doubles100k, Payload::Doubles, benchmark::kMicrosecond);
BOTH(Decode, Doubles100k, Payload::Doubles, benchmark::kMicrosecond);
BOTH(Cut, Doubles100k, Payload::Doubles, benchmark::kMicrosecond);
BOTH(Encode, Strings10k, Payload::Strings, benchmark::kMicrosecond);
BOTH(Decode, Strings10k, Payload::Strings, benchmark::kMicrosecond);
BOTH(Cut, Strings10k, Payload::Strings, benchmark::kMicrosecond);
BOTH(Encode, Integers100k, Payload::Integers, benchmark::kMicrosecond);
BOTH(Decode, Integers100k, Payload::Integers, benchmark::kMicrosecond);
BOTH(Cut, Integers100k, Payload::Integers, benchmark::kMicrosecond);

// Packets per second and MB/s of each encoding, and JSON's rate as a share of binary's; for a
// sequence of elements also the time per element.
void printRatios(const RatioReporter& reporter, const char* what, const char* side, const std::string& payload,
                 size_t elements = 0)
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
    if (elements > 0)
        std::printf("%-20s %-6s binary %8.1f ns/element                        json %8.1f ns/element\n", what, side,
                    1e9 / binaryRate / static_cast<double>(elements), 1e9 / jsonRate / static_cast<double>(elements));
}

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv, [](const RatioReporter& reporter) {
        for (const char* side : {"Encode", "Decode"})
            printRatios(reporter, "call packet", side, "Call");
        for (const char* encoding : {"Binary", "Json"})
            printCallCost(reporter, encoding, [encoding](const char* side, const char* payload) {
                return std::string(side) + "/" + encoding + payload;
            });
        for (const char* side : {"Encode", "Decode", "Cut"})
            printRatios(reporter, "100k doubles", side, "Doubles100k", doubleCount);
        for (const char* side : {"Encode", "Decode", "Cut"})
            printRatios(reporter, "10k short strings", side, "Strings10k", stringCount);
        for (const char* side : {"Encode", "Decode", "Cut"})
            printRatios(reporter, "100k set elements", side, "Integers100k", integerCount);
    });
}
