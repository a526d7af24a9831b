/*
 * Hands out packets and receivers that share one core, character set, converter check and text
 * pool, and turns single records into JSON text and back. The record calls go through a
 * Json::Value tree: storing lets the record write itself into the tree and then prints it, loading
 * parses the text into the tree and lets the record read itself from it. Both work on local
 * objects and leave the shared text pool alone.
 */
#include "JsonEncoding/PacketProtocol.h"

#include "Common/Logging.h"
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/Packet.h"
#include "JsonEncoding/PacketExtractor.h"
#include "JsonEncoding/PacketInserter.h"
#include "JsonEncoding/PacketReceiver.h"
#include "ZERB/IRecord.h"
#include "Json/Reader.h"
#include "Json/Value.h"

#include <log4cxx/logger.h>

namespace JsonEncoding {

COMMON_DEFINE_LOGGER(logger, "ZERB.Json.PacketProtocol")

PacketProtocol::PacketProtocol(ZERB::ICore* core, char const* charSet, std::size_t maxPacketSize)
    : m_core(core),
      m_textPool(new TextPool),
      m_charSet(charSet),
      m_maxPacketSize(maxPacketSize),
      m_charSetOpens(ZERB::PacketTextConverters<InternalException>::allOpen(charSet))
{
}

char const* PacketProtocol::getName() const
{
    return "json";
}

ZERB::IPacket* PacketProtocol::createOutPacket(ZERB::IConnection* connection)
{
    LOG4CXX_TRACE(logger(), "createOutPacket");
    return new Packet(m_core.get(), connection, m_charSet.c_str(), Packet::Out, m_charSetOpens, m_textPool.get());
}

ZERB::IPacketReceiver* PacketProtocol::createPacketReceiver(ZERB::IConnection* connection)
{
    LOG4CXX_TRACE(logger(), "createPacketReceiver");
    return new PacketReceiver(m_core.get(), connection, m_charSet.c_str(), receiveBufferSize, m_maxPacketSize,
                              m_charSetOpens, m_textPool.get());
}

// root is declared before the inserter that points at it, so it is destroyed after it. The text is
// printed only once insertSelf has returned, so if that throws, bytes is unchanged.
void PacketProtocol::storeRecord(ZERB::IRecord const* record, std::vector<unsigned char>& bytes)
{
    LOG4CXX_TRACE(logger(), "storeRecord");
    Json::Value root;
    PacketInserter inserter(nullptr);
    inserter.init(m_charSet.c_str(), m_charSetOpens);
    inserter.setCurrent(&root);
    record->insertSelf(inserter);
    const std::string text = root.toStyledString();
    bytes.insert(bytes.begin(), text.begin(), text.end());
}

void PacketProtocol::loadRecord(ZERB::IRecord* record, std::vector<unsigned char> const& bytes)
{
    LOG4CXX_TRACE(logger(), "loadRecord");
    const char* text = reinterpret_cast<const char*>(bytes.data());
    Json::Value root;
    Json::Reader reader;
    // A failed parse throws before the record is touched, so its fields keep their old values.
    if (!reader.parse(text, text + bytes.size(), root, true))
        throw InternalException::fromPeer("json parse error");
    PacketExtractor extractor(nullptr);
    extractor.init(m_charSet.c_str(), m_charSetOpens);
    extractor.setCurrent(&root);
    record->extractSelf(extractor);
}

ZERB::IPacketProtocol* createPacketProtocol(ZERB::ICore* core, char const* charSet)
{
    return new PacketProtocol(core, charSet);
}

} // namespace JsonEncoding
