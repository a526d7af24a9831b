#include "websocket/ProtocolSession.h"

#include "net/LogThrottle.h"
#include "websocket/FrameEdge.h"
#include "websocket/InternalException.h"

#include <websocketpp/common/network.hpp>

#include <cstdint>

namespace websocket {

namespace {

// websocketpp's 64-bit byte-order helper (frame lengths past 65,535 bytes) finds the machine's byte
// order on its first call and keeps it in an unguarded static: two reactors sending their first
// long frames at once would race on it. It is settled here, as the library loads, before any of
// its threads runs.
[[maybe_unused]] const uint64_t kByteOrderSettled = websocketpp::lib::net::_htonll(1);

} // namespace

ProtocolSession::ProtocolSession(bool server, bool secure) : m_endpoint(server)
{
    m_endpoint.set_secure(secure);
    wireEndpointLogs(m_endpoint);
}

bool ProtocolSession::isOpen() const
{
    return m_connection && m_connection->get_state() == websocketpp::session::state::open;
}

void ProtocolSession::connect(const char* uri)
{
    std::error_code error;
    m_connection = m_endpoint.get_connection(uri, error);
    if (error)
        throw InternalException("unable to connect:" + error.message(), true);
    m_endpoint.connect(m_connection);
    if (m_connection->get_ec())
        throw InternalException("unable to connect:" + m_connection->get_ec().message(), true);
}

void ProtocolSession::accept(size_t maxMessageSize)
{
    const ConnectionPtr connection = m_endpoint.get_server_connection();
    if (!connection)
        throw InternalException("Connection creation attempt failed", true);
    connection->set_max_message_size(maxMessageSize);
    m_connection = connection;
}

ProtocolSession::Feed ProtocolSession::feed(const char* data, size_t length, const log4cxx::LoggerPtr& logger,
                                            const char* label, const std::string& description)
{
    // The handlers the library runs may take the connection out: it lives until the bytes are read.
    const ConnectionPtr connection = m_connection;
    if (connection && !isServer() && m_statusLine.inspect(data, length) == StatusLineCheck::Verdict::Refused)
    {
        TRELLON_LOG_THROTTLED(logger, log4cxx::Level::getWarn(),
                              label << "[" << description << "]: " << StatusLineCheck::refusalText());
        // Ends the read the library waits on: it fails the handshake and runs the fail handler.
        connection->fatal_error();
        m_failText = StatusLineCheck::refusalText();
        return Feed::Refused;
    }
    size_t taken = 0;
    if (connection)
    {
        const FrameEdge edge(m_betweenFrames, m_frameBytesLeft ? &*m_frameBytesLeft : nullptr);
        taken = connection->read_all(data, length);
    }
    if (taken == length)
        return Feed::Taken;
    if (refusedOversized(connection))
        LOG4CXX_DEBUG(logger, label << "[" << description << "]: processed " << taken << " bytes while " << length
                                    << " bytes received, after a message past the limit");
    else
        TRELLON_LOG_THROTTLED(logger, log4cxx::Level::getWarn(),
                              label << "[" << description << "]: processed " << taken << " bytes while " << length
                                    << " bytes received");
    return Feed::Short;
}

std::error_code ProtocolSession::sendBinary(const void* data, size_t length)
{
    try
    {
        return m_connection->send(data, length, websocketpp::frame::opcode::binary);
    }
    catch (const websocketpp::exception& e)
    {
        throw InternalException(e.what(), true);
    }
}

void ProtocolSession::sendCloseFrame()
{
    m_connection->close(websocketpp::close::status::normal, "close");
}

void ProtocolSession::endInput()
{
    if (m_connection)
        m_connection->eof();
}

void ProtocolSession::terminate()
{
    ConnectionPtr connection;
    connection.swap(m_connection);
    if (connection)
        connection->eof();
}

void ProtocolSession::terminateAfterClose()
{
    ConnectionPtr connection;
    connection.swap(m_connection);
    if (!connection)
        return;
    connection->terminate(std::error_code());
    // The read the connection still waits on ends with it, on a connection that is closed already.
    connection->eof();
}

bool ProtocolSession::peerClosedNormally() const
{
    return m_connection && m_connection->get_remote_close_code() == websocketpp::close::status::normal;
}

bool ProtocolSession::refusedOversized(const ConnectionPtr& connection)
{
    // The library closes with 1009 itself as soon as a frame header announces too much (the code
    // stays through the connection's end); a peer's own 1009, which the library echoes, is no
    // refusal of this side's.
    if (!m_refusedOversized && connection &&
        connection->get_local_close_code() == websocketpp::close::status::message_too_big &&
        connection->get_remote_close_code() != websocketpp::close::status::message_too_big)
        m_refusedOversized = true;
    return m_refusedOversized;
}

void ProtocolSession::noteFailure(const ConnectionPtr& connection)
{
    m_failText = connection ? connection->get_response_msg() : std::string();
}

std::string ProtocolSession::handshakeFailureText(const ConnectionPtr& connection) const
{
    std::string text =
        connection && connection->get_ec() ? connection->get_ec().message() : std::string("connection closed");
    if (!m_failText.empty())
        text += " : " + m_failText;
    return text;
}

std::string ProtocolSession::openingFailureText(const ConnectionPtr& connection)
{
    if (!connection)
        return std::string();
    const std::error_code error = connection->get_ec();
    if (error == websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof))
        return std::string();
    std::string text = error ? error.message() : std::string();
    const int status = static_cast<int>(connection->get_response_code());
    if (status >= 400)
        text += (text.empty() ? "answered " : ", answered ") + std::to_string(status);
    return text.empty() ? std::string("failed") : text;
}

} // namespace websocket
