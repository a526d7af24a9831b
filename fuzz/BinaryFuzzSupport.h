// What the binary encoding's targets share: a record that reads whatever kinds a script names, the
// wire form of a body, and a stream that hands out bytes in portions.
#pragma once

#include "ZERB/BasicAny.h"
#include "ZERB/IRecord.h"
#include "net/IReadDataStream.h"

#include <cstddef>
#include <string>
#include <vector>

namespace fuzz {

// Reads, and writes back, one value per script byte: the byte's value modulo kindCount picks a
// kind (every text, number, sequence, Any and record kind of the encoding).
class ScriptedRecord final : public ZERB::IRecord
{
public:
    static const unsigned kindCount;

    explicit ScriptedRecord(std::string script) : m_script(std::move(script)) {}
    // The record of record fields and record sequences: an int, a text and a sequence of Anys.
    ScriptedRecord();

    void extractSelf(ZERB::IPacketExtractor& in) override;
    void insertSelf(ZERB::IPacketInserter& out) const override;
    char const** getFieldNameScope() const override;

private:
    std::string m_script;
    std::vector<std::string> m_texts;
    std::vector<std::wstring> m_wideTexts;
    std::vector<long> m_numbers; // bools, bytes, shorts, ints and longs
    std::vector<double> m_reals; // floats and doubles
    std::vector<ZERB::AnyA> m_anys;
    std::vector<ZERB::AnyW> m_wideAnys;
    std::vector<std::vector<std::string>> m_textSequences;
    std::vector<std::vector<std::wstring>> m_wideTextSequences;
    std::vector<std::vector<bool>> m_boolSequences;
    std::vector<std::vector<unsigned char>> m_byteSequences;
    std::vector<std::vector<short>> m_shortSequences;
    std::vector<std::vector<int>> m_intSequences;
    std::vector<std::vector<long>> m_longSequences;
    std::vector<std::vector<float>> m_floatSequences;
    std::vector<std::vector<double>> m_doubleSequences;
    std::vector<std::vector<ZERB::AnyA>> m_anySequences;
    std::vector<std::vector<ZERB::AnyW>> m_wideAnySequences;
    std::vector<std::vector<ScriptedRecord>> m_records; // a record is a sequence of one
};

// The outcome of reading a body: the body that the values read write back, or the failure.
struct Reading
{
    bool read = false;
    std::string failure;
    std::vector<unsigned char> written;

    bool operator==(const Reading& o) const { return read == o.read && failure == o.failure && written == o.written; }
};

// Reads body with a ScriptedRecord of script: in place ("lent", as stored records are read), or
// through a receiver whose pool buffers hold bufferSize bytes, fed chunk bytes at a time.
Reading readLent(const std::string& script, const std::vector<unsigned char>& body);
Reading readReceived(const std::string& script, const std::vector<unsigned char>& body, int bufferSize,
                     std::size_t chunk);

// The 8-byte header of a packet with that body, then the body.
std::string wireOf(const std::vector<unsigned char>& body);

// Gives its bytes at most chunk at a time (0: all), -1 when none are left. A scattering stream
// fills a recvScatter's pieces as one run in one call, as a socket's recvmsg does; otherwise
// recvScatter reads piece by piece. A stream that tells what has arrived answers readyBytes with
// what its next read gives, as a TCP channel does; otherwise with -1.
class ChunkStream : public net::IReadDataStream
{
public:
    ChunkStream(std::string bytes, std::size_t chunk, bool scatters = false, bool tellsReady = false)
        : m_bytes(std::move(bytes)), m_chunk(chunk), m_scatters(scatters), m_tellsReady(tellsReady), m_position(0)
    {
    }
    int recv(int size, void* buffer) override;
    int recvScatter(const Piece* pieces, int count) override;
    long readyBytes() override;
    std::size_t left() const { return m_bytes.size() - m_position; }

private:
    std::string m_bytes;
    std::size_t m_chunk;
    bool m_scatters;
    bool m_tellsReady;
    std::size_t m_position;
};

} // namespace fuzz
