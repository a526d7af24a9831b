/*
 * Drives the binary encoding's reader with a scripted record along two routes and returns outcomes
 * that can be compared. One route loads a body straight from its vector; the other wraps it with
 * wireOf, feeds it through ChunkStream to a packet receiver and extracts from the resulting
 * packet. Both fill a ScriptedRecord, whose extractSelf appends values to lists and whose
 * insertSelf takes them back in the same script order, so that writeBack can turn a successful
 * read into bytes again. A record must therefore be read once, from empty, before it is written.
 */
#include "BinaryFuzzSupport.h"
#include "FuzzSupport.h"

#include "BinaryEncoding/CRC16.h"
#include "BinaryEncoding/PacketProtocol.h"
#include "BinaryEncoding/WireFormat.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketReceiver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

namespace fuzz {

namespace {

// A script byte modulo KindCount (24) picks one of these, so 8 and 200 both mean Double (200 = 8 *
// 24 + 8). The order matters outside this enum: the seed script in BinaryExtractorFuzzer.cpp runs
// from 0 to 23 over a body whose fields are written in this order, so adding or moving a kind
// needs the same change there.
enum Kind : unsigned
{
    // clang-format off
    Text, WideText, Bool, Byte, Short, Int, Long, Float, Double, Any, WideAny,
    TextSequence, WideTextSequence, BoolSequence, ByteSequence, ShortSequence, IntSequence,
    LongSequence, FloatSequence, DoubleSequence, AnySequence, WideAnySequence, Record, RecordSequence,
    // Must stay last, since its value is the number of kinds before it.
    KindCount
    // clang-format on
};

// A nested record reads a short script of its own, from the kinds that do not nest.
const std::string kNestedScript = {char(Int), char(Text), char(AnySequence)};

} // namespace

// Lets the seed builder script one value of each kind while the enum stays private to this file.
const unsigned ScriptedRecord::kindCount = KindCount;

// Elements made by default construction get the nested script. It names no record kind, so records
// go one level below the scripted one and the recursion ends there.
ScriptedRecord::ScriptedRecord() : m_script(kNestedScript) {}

// The position in the script is the field number, and the kind found there decides which extract
// call runs. A failing read throws out of the loop and leaves the record partly filled; the two
// readers then skip writing it back.
void ScriptedRecord::extractSelf(ZERB::IPacketExtractor& in)
{
    in.enterScope(getFieldNameScope());
    for (std::size_t i = 0; i < m_script.size(); ++i)
    {
        const int field = static_cast<int>(i);
        switch (static_cast<unsigned char>(m_script[i]) % KindCount)
        {
        // clang-format off
        case Text: m_texts.emplace_back(); in.extractString(field, m_texts.back()); break;
        case WideText: m_wideTexts.emplace_back(); in.extractString(field, m_wideTexts.back()); break;
        // The scalar kinds read into a local and append it after the call returns, so a read that
        // throws adds no number. The five integer kinds share one list of longs: the script Bool,
        // Short, Bool gives three neighbouring entries there.
        case Bool: { bool v; in.extractBool(field, v); m_numbers.push_back(v); break; }
        case Byte: { unsigned char v; in.extractByte(field, v); m_numbers.push_back(v); break; }
        case Short: { short v; in.extractShort(field, v); m_numbers.push_back(v); break; }
        case Int: { int v; in.extractInt(field, v); m_numbers.push_back(v); break; }
        case Long: { long v; in.extractLong(field, v); m_numbers.push_back(v); break; }
        case Float: { float v; in.extractFloat(field, v); m_reals.push_back(v); break; }
        case Double: { double v; in.extractDouble(field, v); m_reals.push_back(v); break; }
        case Any: m_anys.emplace_back(); in.extractAny(field, m_anys.back()); break;
        case WideAny: m_wideAnys.emplace_back(); in.extractAny(field, m_wideAnys.back()); break;
        case TextSequence: m_textSequences.emplace_back(); in.extractStringSequence(field, m_textSequences.back()); break;
        case WideTextSequence: m_wideTextSequences.emplace_back(); in.extractStringSequence(field, m_wideTextSequences.back()); break;
        case BoolSequence: m_boolSequences.emplace_back(); in.extractBoolSequence(field, m_boolSequences.back()); break;
        case ByteSequence: m_byteSequences.emplace_back(); in.extractByteSequence(field, m_byteSequences.back()); break;
        case ShortSequence: m_shortSequences.emplace_back(); in.extractShortSequence(field, m_shortSequences.back()); break;
        case IntSequence: m_intSequences.emplace_back(); in.extractIntSequence(field, m_intSequences.back()); break;
        case LongSequence: m_longSequences.emplace_back(); in.extractLongSequence(field, m_longSequences.back()); break;
        case FloatSequence: m_floatSequences.emplace_back(); in.extractFloatSequence(field, m_floatSequences.back()); break;
        case DoubleSequence: m_doubleSequences.emplace_back(); in.extractDoubleSequence(field, m_doubleSequences.back()); break;
        case AnySequence: m_anySequences.emplace_back(); in.extractAnySequence(field, m_anySequences.back()); break;
        case WideAnySequence: m_wideAnySequences.emplace_back(); in.extractAnySequence(field, m_wideAnySequences.back()); break;
        case Record:
            // The outer list gets one entry per record field or record sequence field; for a
            // single record that entry is a sequence holding exactly one element, which insertSelf
            // takes with front().
            m_records.emplace_back();
            m_records.back().emplace_back();
            in.extractRecord(field, m_records.back().back());
            break;
        case RecordSequence: m_records.emplace_back(); ZERB::extractRecordSequence(in, field, m_records.back()); break;
            // clang-format on
        }
    }
    in.leaveScope();
}

void ScriptedRecord::insertSelf(ZERB::IPacketInserter& out) const
{
    // One cursor per list, each starting at the oldest value. As extractSelf appended in script
    // order, walking the same script meets the values in step; a case that used another list or
    // skipped its increment would shift the later values of that list.
    std::size_t text = 0, wideText = 0, number = 0, real = 0, any = 0, wideAny = 0, texts = 0, wideTexts = 0, bools = 0,
                bytes = 0, shorts = 0, ints = 0, longs = 0, floats = 0, doubles = 0, anys = 0, wideAnys = 0,
                records = 0;
    out.enterScope(getFieldNameScope());
    for (std::size_t i = 0; i < m_script.size(); ++i)
    {
        const int field = static_cast<int>(i);
        switch (static_cast<unsigned char>(m_script[i]) % KindCount)
        {
        case Text:
            out.insertString(field, m_texts[text++]);
            break;
        case WideText:
            out.insertString(field, m_wideTexts[wideText++]);
            break;
        case Bool:
            out.insertBool(field, m_numbers[number++] != 0);
            break;
        case Byte:
            // The narrowing casts here and below lose nothing, because the same script position
            // read the number as this very type before it was widened to long.
            out.insertByte(field, static_cast<unsigned char>(m_numbers[number++]));
            break;
        case Short:
            out.insertShort(field, static_cast<short>(m_numbers[number++]));
            break;
        case Int:
            out.insertInt(field, static_cast<int>(m_numbers[number++]));
            break;
        case Long:
            out.insertLong(field, m_numbers[number++]);
            break;
        case Float:
            out.insertFloat(field, static_cast<float>(m_reals[real++]));
            break;
        case Double:
            out.insertDouble(field, m_reals[real++]);
            break;
        case Any:
            out.insertAny(field, m_anys[any++]);
            break;
        case WideAny:
            out.insertAny(field, m_wideAnys[wideAny++]);
            break;
        case TextSequence:
            out.insertStringSequence(field, m_textSequences[texts++]);
            break;
        case WideTextSequence:
            out.insertStringSequence(field, m_wideTextSequences[wideTexts++]);
            break;
        case BoolSequence:
            out.insertBoolSequence(field, m_boolSequences[bools++]);
            break;
        case ByteSequence:
            out.insertByteSequence(field, m_byteSequences[bytes++]);
            break;
        case ShortSequence:
            out.insertShortSequence(field, m_shortSequences[shorts++]);
            break;
        case IntSequence:
            out.insertIntSequence(field, m_intSequences[ints++]);
            break;
        case LongSequence:
            out.insertLongSequence(field, m_longSequences[longs++]);
            break;
        case FloatSequence:
            out.insertFloatSequence(field, m_floatSequences[floats++]);
            break;
        case DoubleSequence:
            out.insertDoubleSequence(field, m_doubleSequences[doubles++]);
            break;
        case AnySequence:
            out.insertAnySequence(field, m_anySequences[anys++]);
            break;
        case WideAnySequence:
            out.insertAnySequence(field, m_wideAnySequences[wideAnys++]);
            break;
        case Record:
            out.insertRecord(field, m_records[records++].front());
            break;
        case RecordSequence:
        {
            // Shares its cursor with the single records, as both kinds append to m_records. An
            // empty sequence still writes its header, with count 0 and no elements after it.
            const std::vector<ScriptedRecord>& sequence = m_records[records++];
            out.insertRecordSequenceHeader(field, sequence.size());
            for (const ScriptedRecord& element : sequence)
                out.insertRecordSequenceElem(element);
            break;
        }
        }
    }
    out.leaveScope();
}

char const** ScriptedRecord::getFieldNameScope() const
{
    // Holds just the terminating null, so fields are told apart by number. It is static because
    // callers receive a pointer to it.
    static char const* names[] = {nullptr};
    return names;
}

namespace {

Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol(int bufferSize)
{
    return Common::SmartPtr<BinaryEncoding::PacketProtocol>(
        new BinaryEncoding::PacketProtocol(nullptr, bufferSize, "UTF8"));
}

// The values of a record that has read successfully, written back.
void writeBack(const ScriptedRecord& record, Reading& reading)
{
    // Both readers call this outside their try block, so an exception while writing values that
    // were read is not recorded as a refused body but leaves the reader.
    reading.read = true;
    protocol(4096)->storeRecord(&record, reading.written);
}

} // namespace

Reading readLent(const std::string& script, const std::vector<unsigned char>& body)
{
    Reading reading;
    ScriptedRecord record(script);
    try
    {
        protocol(4096)->loadRecord(&record, body);
    }
    catch (const std::exception& e)
    {
        // The text matters as well as the fact of failing: Reading's comparison includes it, so
        // both routes must refuse a body with the same words.
        reading.failure = e.what();
        return reading;
    }
    writeBack(record, reading);
    return reading;
}

Reading readReceived(const std::string& script, const std::vector<unsigned char>& body, int bufferSize,
                     std::size_t chunk)
{
    Reading reading;
    // Small buffers make values straddle buffer borders, which the route through readLent does not
    // exercise in this way.
    const Common::SmartPtr<ZERB::IPacketReceiver> receiver(protocol(bufferSize)->createPacketReceiver(nullptr));
    ChunkStream stream(wireOf(body), chunk);
    ZERB::IPacket* packet = nullptr;
    // Every call takes at least one byte until the packet is complete.
    while (!receiver->receiveData(&stream, packet))
        if (stream.left() == 0)
            fail("a whole packet did not complete");
    ScriptedRecord record(script);
    try
    {
        // Extraction begins once the packet is complete, so a failure here comes from the body's
        // content and not from bytes still to arrive.
        record.extractSelf(packet->getPacketExtractor());
    }
    catch (const std::exception& e)
    {
        reading.failure = e.what();
    }
    // Runs after a good read and after a caught failure alike, and not before extraction, which
    // reads from the packet. Writing back comes later, so the values in the record must not depend
    // on the packet's buffers.
    packet->destroy();
    if (reading.failure.empty())
        writeBack(record, reading);
    return reading;
}

std::string wireOf(const std::vector<unsigned char>& body)
{
    unsigned char header[BinaryEncoding::WireFormat::headerSize];
    // The length counts the header too: a body of 5 bytes gives 13. It is copied in the host's
    // byte order.
    const std::uint32_t length = static_cast<std::uint32_t>(body.size() + sizeof(header));
    std::memcpy(header, &length, sizeof(length));
    header[4] = BinaryEncoding::WireFormat::versionMajor;
    header[5] = BinaryEncoding::WireFormat::versionMinor;
    // Covers the six bytes already set, length and version, so it must be computed after them; the
    // body is not included.
    const std::uint16_t crc = BinaryEncoding::CRC16::compute(header, 6, 0);
    std::memcpy(header + 6, &crc, sizeof(crc));
    return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + std::string(body.begin(), body.end());
}

int ChunkStream::recv(int size, void* buffer)
{
    // Testing size here keeps a negative one from becoming a huge count in the cast below. With 10
    // bytes left, a chunk of 4 and requests for 6, successive calls give 4, 4, 2 and then -1.
    if (left() == 0 || size <= 0)
        return -1;
    std::size_t n = std::min(left(), static_cast<std::size_t>(size));
    if (m_chunk > 0)
        n = std::min(n, m_chunk);
    std::memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    return static_cast<int>(n);
}

long ChunkStream::readyBytes()
{
    if (!m_tellsReady)
        return -1;
    // Gives 0, not -1, once the bytes have run out, so the end differs from a stream that does not
    // tell.
    return static_cast<long>(m_chunk > 0 ? std::min(m_chunk, left()) : left());
}

int ChunkStream::recvScatter(const Piece* pieces, int count)
{
    if (!m_scatters)
        return net::IReadDataStream::recvScatter(pieces, count);
    // The chunk limits the whole call, not each piece. With 20 bytes left, a chunk of 8 and pieces
    // of 3 and 10, the first gets 3, the second 5, and the result is 8.
    std::size_t room = m_chunk > 0 ? m_chunk : left();
    std::size_t given = 0;
    for (int i = 0; i < count && room > 0 && left() > 0; ++i)
    {
        const std::size_t n = std::min({room, left(), static_cast<std::size_t>(pieces[i].size)});
        std::memcpy(pieces[i].data, m_bytes.data() + m_position, n);
        m_position += n;
        room -= n;
        given += n;
    }
    return given > 0 ? static_cast<int>(given) : -1;
}

} // namespace fuzz
