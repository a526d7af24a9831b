// One packet of the "json" encoding: a JSON object whose member "payload" holds the fields.
#pragma once

#include "Common/SmartPtr.h"
#include "JsonEncoding/PacketExtractor.h"
#include "JsonEncoding/PacketInserter.h"
#include "JsonEncoding/TextDocument.h"
#include "JsonEncoding/TextPool.h"
#include "JsonEncoding/TextWriter.h"
#include "ZERB/IConnection.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"
#include "Json/Value.h"

#include <cstddef>
#include <string>

namespace JsonEncoding {

// On the wire: the compact text of {"payload": <fields>} and one line feed, without any length
// prefix (PacketReceiver finds the end by counting braces). A packet to be sent is written through
// its inserter straight into its text, which the first commit closes, so fields written after it
// never reach the wire. A received packet holds the text its receiver cut out, checks it once on
// the first successful getPacketExtractor, and its fields are read from the text in place: no tree
// is built on either road. Only flip makes one: a received packet turned writable is written over
// the tree of what it held.
//
// Made with new and released only by destroy(). Used by one thread at a time: the core's queues
// hand it between threads. Holds counted references to its core and connection (either may be
// null). Every failure throws InternalException (logged) and leaves the packet as it was.
class Packet final : public ZERB::IPacket
{
public:
    enum Direction
    {
        In = 0,  // received
        Out = 1, // to be sent
    };

    // charSet is copied; it names the set of narrow text for both the inserter and the extractor.
    // charSetOpens: the converters of charSet are known to open, so the packet opens them only when
    // a text needs them. Two open converters cost some 64 KiB, far more than most packets'
    // text, and a connection may queue thousands of packets for a slow peer.
    // pool (may be null; held by counted reference): a large text, to be sent or received, grows
    // through its kept buffers and gives its buffer back when the packet goes.
    Packet(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, Direction direction,
           bool charSetOpens = false, TextPool* pool = nullptr);
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    ZERB::IConnection* getConnection() override;
    ZERB::ICore* getCore() override;
    // Throws "cannot extract from a package that is to be sent" on every call to an Out packet. The
    // first successful call parses the text: "json parse error" when it is not JSON, "received a
    // message without further payload" when it is no object whose "payload" is an object or null.
    // A failed call leaves the packet unprepared, so the next one fails the same way.
    ZERB::IPacketExtractor& getPacketExtractor() override;
    // Throws "cannot insert on a received package" on every call to an In packet. Later calls return
    // the same inserter with its scopes and fields as they are.
    ZERB::IPacketInserter& getPacketInserter() override;
    // Makes the text on the first call, then hands the unwritten rest to one send. True once every
    // byte has been taken; a stream that takes nothing (0 or an error) is no failure.
    bool commit(net::IWriteDataStream* stream) override;
    // Makes the text as the first commit does; a received packet's is the text that came.
    std::size_t finish() override;
    std::size_t heldBytes() const override { return m_text.capacity(); }
    // false: this encoding addresses methods by name.
    bool preferMethodId() const override;
    void destroy() override;

    // The text becomes {"payload": root} in compact form with a line feed; nothing is written yet.
    void commitToString();
    // Makes the text and reverses the direction, unprepared: a packet to be sent becomes readable
    // from its own text, a received one writable again over its root.
    void flip();

    // The wire text: made by commitToString, or received.
    const std::string& text() const { return m_text; }
    // Receiving, for PacketReceiver: appends cut bytes to the text of an In packet.
    void appendText(const char* data, std::size_t size)
    {
        if (m_pool && size > m_text.capacity() - m_text.size())
            m_pool->grow(m_text, m_text.size() + size);
        m_text.append(data, size);
    }

private:
    ~Packet();

    void initSend();
    void initReceive();

    Common::SmartPtr<ZERB::ICore> m_core;
    Common::SmartPtr<ZERB::IConnection> m_connection;
    Common::SmartPtr<TextPool> m_pool;
    std::string m_charSet;
    const bool m_charSetOpens;
    Json::Value m_root;      // written over after a received packet was flipped
    bool m_writesTree;       // the packet to be sent writes m_root, not its text directly
    TextWriter m_writer;     // the text of a packet to be sent while it is written
    TextDocument m_document; // a received text, checked
    TextDocument::Item m_payload;
    std::string m_text;
    std::size_t m_written; // bytes of m_text already taken by the stream
    Direction m_direction;
    bool m_prepared; // the inserter or extractor is ready for the current direction
    PacketInserter m_inserter;
    PacketExtractor m_extractor;
};

} // namespace JsonEncoding
