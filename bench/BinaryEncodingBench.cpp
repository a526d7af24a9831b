// The binary packet encoding against memcpy of the same bytes, in one run: a typical call packet
// (the dispatch record of a two-way call, an int and a short string) encoded and decoded per
// second, with its answer (the result record and an int) the cost of one call's packets in ns, and MB/s for a sequence
// of 10 million doubles and for 100 000 short strings. Encoding is inserting the values and committing the packet into
// a memory stream, the way a two-way call sends (large number sequences lent, sent from the caller's vector); decoding
// is cutting the packet out of a memory stream that tells, as a TCP channel does, how many bytes have arrived, and
// extracting the values. The ceiling copies the packet's bytes once with memcpy. MB/s counts the packet's bytes.
// Decoding copies the bytes twice (the stream's stand-in for the kernel's copy into the packet's buffers, then the
// extractor's), so it cannot pass half of memcpy's rate; "DecodeReceived" times the extraction alone, from a packet
// whose bytes already lie in its buffers as a connection hands it on, which is the encoding's own share.
//
//   bench_binary [--benchmark_min_time=<seconds>] [other Google Benchmark flags]
#include "EncodingBenchSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "Encoding/ICallerBytesLoan.h"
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace encodingbench {
const size_t doubleCount = 10000000;
const size_t stringCount = 100000;
const size_t integerCount = 100013;
} // namespace encodingbench

namespace {

using namespace encodingbench;

// The bytes of one packet as a TCP channel gives them: it tells how many have arrived (all of
// them), and a scattered read fills every piece in one call.
class SocketSource : public net::IReadDataStream
{
public:
    explicit SocketSource(const std::vector<char>& bytes) : m_bytes(bytes) {}
    int recv(int size, void* buffer) override
    {
        const Piece piece{buffer, size};
        return recvScatter(&piece, 1);
    }
    int recvScatter(const Piece* pieces, int count) override
    {
        size_t given = 0;
        for (int i = 0; i < count && m_offset < m_bytes.size(); ++i)
        {
            const size_t size = std::min(m_bytes.size() - m_offset, static_cast<size_t>(pieces[i].size));
            std::memcpy(pieces[i].data, m_bytes.data() + m_offset, size);
            m_offset += size;
            given += size;
        }
        return given > 0 ? static_cast<int>(given) : -1;
    }
    long readyBytes() override { return static_cast<long>(m_bytes.size() - m_offset); }
    void rewind() { m_offset = 0; }

private:
    const std::vector<char>& m_bytes;
    size_t m_offset = 0;
};

const int bufferSize = 16384;

// One protocol with its pool for each side, as two cores would have.
struct Encoding
{
    Common::SmartPtr<ZERB::IPacketProtocol> sender = BinaryEncoding::createPacketProtocol(nullptr, bufferSize, "UTF8");
    Common::SmartPtr<ZERB::IPacketProtocol> receiver =
        BinaryEncoding::createPacketProtocol(nullptr, bufferSize, "UTF8");
    Common::SmartPtr<ZERB::IPacketReceiver> cutter = receiver->createPacketReceiver(nullptr);
    MemorySink sink;

    // As a two-way call writes its request: the packet lends the caller's large sequences and
    // sends them from where they lie; the loan ends when the packet has gone.
    template <class Write>
    void encode(const Write& write)
    {
        ZERB::PacketPtr packet(sender->createOutPacket(nullptr));
        Common::SmartPtr<ZERB::ICallerBytesLoan> loan;
        if (auto* borrower = dynamic_cast<ZERB::ICallerBytesBorrower*>(packet.get()))
            loan = borrower->lendCallerBytes();
        write(packet->getPacketInserter());
        sink.clear();
        if (!packet->commit(&sink))
            throw std::runtime_error("the sink did not take the packet");
        packet.reset();
        if (loan)
            loan->end();
    }

    template <class Read>
    void decode(SocketSource& source, const Read& read)
    {
        read(receive(source)->getPacketExtractor());
    }

    // The packet cut out of the source's bytes, as a connection hands it to the dispatcher.
    ZERB::PacketPtr receive(SocketSource& source)
    {
        source.rewind();
        ZERB::IPacket* received = nullptr;
        if (!cutter->receiveData(&source, received))
            throw std::runtime_error("no complete packet");
        return ZERB::PacketPtr(received);
    }
};

// The packet's wire form, encoded once.
std::vector<char> wireOf(Payload payload)
{
    Encoding encoding;
    encoding.encode([&](ZERB::IPacketInserter& out) { write(payload, out); });
    return encoding.sink.bytes();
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
    SocketSource source(wire);
    Destinations destinations;
    const auto readPayload = [&](ZERB::IPacketExtractor& in) { read(payload, in, destinations); };
    encoding.decode(source, readPayload);
    for (auto _ : state)
        encoding.decode(source, readPayload);
    reportSize(state, wire.size());
}

// Extraction alone: each packet is cut out of the stream before the timing resumes.
void DecodeReceived(benchmark::State& state, Payload payload)
{
    const std::vector<char> wire = wireOf(payload);
    Encoding encoding;
    SocketSource source(wire);
    Destinations destinations;
    encoding.decode(source, [&](ZERB::IPacketExtractor& in) { read(payload, in, destinations); });
    for (auto _ : state)
    {
        state.PauseTiming();
        ZERB::PacketPtr packet = encoding.receive(source);
        state.ResumeTiming();
        read(payload, packet->getPacketExtractor(), destinations);
        state.PauseTiming();
        packet.reset(); // its buffers go back to the pool outside the timing, as after a dispatch
        state.ResumeTiming();
    }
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

// One turn: decode timed, then a memcpy of wire into copy timed; their rate ratio (decode / memcpy).
template <typename Decode>
double ratioToMemcpy(const std::vector<char>& wire, std::vector<char>& copy, const Decode& decode)
{
    const auto start = std::chrono::steady_clock::now();
    decode();
    const auto decoded = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto copied = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(copied - decoded).count() /
           std::chrono::duration<double>(decoded - start).count();
}

void reportMedianRatio(benchmark::State& state, std::vector<double>& ratios, size_t bytes)
{
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty())
        state.counters["ratio"] = ratios[ratios.size() / 2];
    reportSize(state, bytes);
}

// Decoding and memcpy of the same bytes in turns, so that a change in the machine's load falls on
// both alike: the median of the per-turn ratios (decode rate / memcpy rate) as "ratio".
void DecodeInTurnsWithMemcpy(benchmark::State& state, Payload payload)
{
    const std::vector<char> wire = wireOf(payload);
    std::vector<char> copy(wire.size());
    Encoding encoding;
    SocketSource source(wire);
    Destinations destinations;
    const auto readPayload = [&](ZERB::IPacketExtractor& in) { read(payload, in, destinations); };
    encoding.decode(source, readPayload);
    std::vector<double> ratios;
    for (auto _ : state)
    {
        ratios.push_back(ratioToMemcpy(wire, copy, [&] { encoding.decode(source, readPayload); }));
    }
    reportMedianRatio(state, ratios, wire.size());
}

// The same in turns for extraction alone: per turn a packet is cut untimed, then its extraction and a memcpy of its
// bytes are timed.
void DecodeReceivedInTurnsWithMemcpy(benchmark::State& state, Payload payload)
{
    const std::vector<char> wire = wireOf(payload);
    std::vector<char> copy(wire.size());
    Encoding encoding;
    SocketSource source(wire);
    Destinations destinations;
    encoding.decode(source, [&](ZERB::IPacketExtractor& in) { read(payload, in, destinations); });
    std::vector<double> ratios;
    for (auto _ : state)
    {
        ZERB::PacketPtr packet = encoding.receive(source);
        ratios.push_back(ratioToMemcpy(wire, copy, [&] { read(payload, packet->getPacketExtractor(), destinations); }));
    }
    reportMedianRatio(state, ratios, wire.size());
}

BENCHMARK_CAPTURE(Encode, Call, Payload::Call);
BENCHMARK_CAPTURE(Decode, Call, Payload::Call);
BENCHMARK_CAPTURE(Memcpy, Call, Payload::Call);
BENCHMARK_CAPTURE(Encode, Reply, Payload::Reply);
BENCHMARK_CAPTURE(Decode, Reply, Payload::Reply);
BENCHMARK_CAPTURE(Encode, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeInTurnsWithMemcpy, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeReceived, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeReceivedInTurnsWithMemcpy, Doubles10M, Payload::Doubles)->Unit(benchmark::kMillisecond);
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
                    packets * wireSize / 1e6, copy * wireSize / 1e6, packets / copy);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv, [](const RatioReporter& reporter) {
        printRatios(reporter, "call packet", "Call");
        printCallCost(reporter, "binary",
                      [](const char* side, const char* payload) { return std::string(side) + "/" + payload; });
        printRatios(reporter, "10M doubles", "Doubles10M");
        const double inTurns = reporter.counter("DecodeInTurnsWithMemcpy/Doubles10M", "ratio");
        if (inTurns > 0)
            std::printf("%-22s Decode in turns with memcpy, median of per-turn ratios %.3f\n", "10M doubles", inTurns);
        const double received = reporter.rate("DecodeReceived/Doubles10M");
        const double copy = reporter.rate("Memcpy/Doubles10M");
        if (received > 0 && copy > 0)
            std::printf("%-22s Decode from a received packet: ratio to memcpy %.3f\n", "10M doubles", received / copy);
        const double receivedInTurns = reporter.counter("DecodeReceivedInTurnsWithMemcpy/Doubles10M", "ratio");
        if (receivedInTurns > 0)
            std::printf("%-22s Decode from a received packet in turns with memcpy, median of per-turn ratios %.3f\n",
                        "10M doubles", receivedInTurns);
        printRatios(reporter, "100k short strings", "Strings100k");
    });
}
