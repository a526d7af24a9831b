// Cuts JSON packets out of a connection's incoming byte stream.
#pragma once

#include "Common/SmartPtr.h"
#include "JsonEncoding/Packet.h"
#include "JsonEncoding/TextPool.h"
#include "ZERB/IConnection.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacketReceiver.h"

#include <cstddef>
#include <memory>
#include <string>

namespace JsonEncoding {

// Packets follow each other without a length, so the receiver counts braces and brackets outside
// JSON strings: the bytes from the first opening brace or bracket of a top-level value to its
// matching close are one packet's text. Bytes between packets are skipped, unmatched closing
// braces and brackets and whole quoted strings included. The text is not parsed here.
//
// Each read goes into a ring buffer of a fixed size; scanned bytes leave it at once and are
// appended to the current packet's text in whole runs, so a packet may be larger than the buffer,
// and memory follows the bytes received. The text of one packet may not grow beyond
// maxPacketSize: the read that would carry it further throws InternalException "json packet
// exceeds <maxPacketSize> bytes" (logged), after which the connection must be closed.
//
// A lone double quote between packets opens a string that swallows the quotes of the next packet:
// from then on the stream is cut wrongly and there is no way back. The writer never sends one; a
// peer that does only spoils its own connection.
//
// Runs on the reactor thread under the connection's lock, one call at a time. Holds counted
// references to its core and connection (either may be null). Count 0 after construction.
class PacketReceiver : public ZERB::IPacketReceiver
{
public:
    // charSet is copied and handed to every packet, with charSetOpens and pool (see Packet).
    // REQUIRES: bufferSize and maxPacketSize above 0.
    PacketReceiver(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, int bufferSize,
                   std::size_t maxPacketSize, bool charSetOpens = false, TextPool* pool = nullptr);
    ~PacketReceiver() override;
    PacketReceiver(const PacketReceiver&) = delete;
    PacketReceiver& operator=(const PacketReceiver&) = delete;

    // One recv of at most the free room up to the buffer's end; a result of 0 or less returns false
    // and changes nothing. Then as receiveNextPacket.
    bool receiveData(net::IReadDataStream* stream, ZERB::IPacket*& packet) override;
    // Scans buffered bytes until a packet is complete, and hands it out (the caller frees it with
    // destroy); bytes after it stay buffered for the next call. packet is written only on true.
    bool receiveNextPacket(ZERB::IPacket*& packet) override;

private:
    using PacketHolder = std::unique_ptr<Packet, ZERB::PacketDestroyer>;

    bool insideValue() const { return m_braceDepth > 0 || m_bracketDepth > 0; }
    // Scans bytes [begin, end) in order; returns the end of the bytes taken: just after the byte
    // that completed a packet, or end. Appends the taken bytes that belong to the packet.
    const char* scan(const char* begin, const char* end, bool& complete);
    void append(const char* begin, const char* end);
    PacketHolder newPacket();

    Common::SmartPtr<ZERB::ICore> m_core;
    Common::SmartPtr<ZERB::IConnection> m_connection;
    Common::SmartPtr<TextPool> m_pool;
    const std::string m_charSet;
    const bool m_charSetOpens;
    const std::size_t m_size;
    const std::size_t m_maxPacketSize;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_read;      // offset of the next byte not yet scanned
    std::size_t m_write;     // offset where the next received bytes go
    std::size_t m_available; // received bytes not yet scanned; the rest of the buffer is free
    PacketHolder m_current;
    int m_braceDepth;
    int m_bracketDepth;
    bool m_inString;
    bool m_escape; // the previous byte inside a string was a backslash
};

} // namespace JsonEncoding
