#include "JsonEncoding/Packet.h"

#include "Common/Logging.h"
#include "JsonEncoding/InternalException.h"
#include "net/IWriteDataStream.h"
#include "Json/FastWriter.h"

#include <log4cxx/logger.h>

namespace JsonEncoding {

COMMON_DEFINE_LOGGER(logger, "ZERB.Json.Packet")

Packet::Packet(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, Direction direction,
               bool charSetOpens, TextPool* pool)
    : m_core(core),
      m_connection(connection),
      m_pool(pool),
      m_charSet(charSet),
      m_charSetOpens(charSetOpens),
      m_writesTree(false),
      m_writer(pool),
      m_payload{TextDocument::Kind::Null, 0, 0},
      m_written(0),
      m_direction(direction),
      m_prepared(false),
      m_inserter(this),
      m_extractor(this)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

Packet::~Packet()
{
    if (m_pool)
        m_pool->give(m_text);
}

ZERB::IConnection* Packet::getConnection()
{
    return m_connection.get();
}

ZERB::ICore* Packet::getCore()
{
    return m_core.get();
}

ZERB::IPacketExtractor& Packet::getPacketExtractor()
{
    LOG4CXX_TRACE(logger(), "getPacketExtractor");
    if (m_direction == Out)
        throw InternalException("cannot extract from a package that is to be sent", true);
    if (!m_prepared)
        initReceive();
    return m_extractor;
}

ZERB::IPacketInserter& Packet::getPacketInserter()
{
    LOG4CXX_TRACE(logger(), "getPacketInserter");
    if (m_direction == In)
        throw InternalException("cannot insert on a received package", true);
    if (!m_prepared)
        initSend();
    return m_inserter;
}

bool Packet::commit(net::IWriteDataStream* stream)
{
    LOG4CXX_TRACE(logger(), "commit");
    finish();
    if (m_written < m_text.size())
    {
        const int sent = stream->send(static_cast<int>(m_text.size() - m_written), m_text.data() + m_written);
        if (sent > 0)
            m_written += static_cast<std::size_t>(sent);
    }
    return m_written >= m_text.size();
}

std::size_t Packet::finish()
{
    // A received packet's text is what came on the wire.
    if (m_direction == Out && m_text.empty())
    {
        commitToString();
        LOG4CXX_TRACE(logger(), "finish: (" << m_text.size() << " chars) " << m_text);
        // Nothing inserted from now on reaches the wire: only the text stays.
        Json::Value().swap(m_root);
        // The text grew by doubling, or was written in a kept buffer of any size; a queued packet
        // holds little more than what it writes.
        if (m_text.capacity() > m_text.size() + m_text.size() / 8)
        {
            if (m_pool)
                m_pool->trim(m_text);
            else
                m_text.shrink_to_fit();
        }
    }
    return m_text.size();
}

bool Packet::preferMethodId() const
{
    return false;
}

void Packet::destroy()
{
    // The connection first: it may be what keeps the packet's owner alive.
    m_connection = nullptr;
    delete this;
}

void Packet::commitToString()
{
    LOG4CXX_TRACE(logger(), "commitToString");
    m_written = 0;
    if (!m_writesTree)
    {
        // The text is its own: closed once, and kept by later calls.
        if (!m_writer.open() && m_text.empty())
            m_writer.begin();
        if (m_writer.open())
            m_writer.finish(m_text);
        return;
    }
    // The tree is lent to the document for the writing, not copied; it comes back unchanged.
    Json::Value document(Json::typeObject);
    Json::Value& payload = document["payload"];
    payload.swap(m_root);
    std::string text;
    try
    {
        text = Json::FastWriter().write(document);
    }
    catch (...)
    {
        payload.swap(m_root);
        throw;
    }
    payload.swap(m_root);
    text += '\n';
    m_text.swap(text);
}

void Packet::flip()
{
    LOG4CXX_TRACE(logger(), "flip");
    if (m_direction == In)
    {
        // Writable again over what it held: the fields read become the members of a tree.
        Json::Value root;
        if (m_prepared)
            root = m_document.value(m_payload);
        m_root.swap(root);
        m_writesTree = true;
    }
    commitToString();
    m_prepared = false;
    m_direction = m_direction == In ? Out : In;
}

void Packet::initSend()
{
    LOG4CXX_TRACE(logger(), "initSend");
    m_inserter.init(m_charSet.c_str(), m_charSetOpens);
    if (m_writesTree)
        m_inserter.setCurrent(&m_root);
    else
    {
        if (!m_writer.open() && m_text.empty())
            m_writer.begin();
        m_inserter.setWriter(&m_writer);
    }
    m_prepared = true;
}

void Packet::initReceive()
{
    LOG4CXX_TRACE(logger(), "initReceive");
    if (!m_document.parse(m_text.data(), m_text.data() + m_text.size()))
        throw InternalException::fromPeer("json parse error");
    TextDocument::Item payload;
    if (!m_document.member(m_document.root(), "payload", payload) ||
        (payload.kind != TextDocument::Kind::Object && payload.kind != TextDocument::Kind::Null))
        throw InternalException::fromPeer("received a message without further payload");
    m_extractor.init(m_charSet.c_str(), m_charSetOpens);
    m_payload = payload;
    m_extractor.setDocument(&m_document, payload);
    m_prepared = true;
}

} // namespace JsonEncoding
