// websocketpp's access and error logs carried into log4cxx, and the one endpoint configuration of
// every WebSocket channel with its frame reader. Include only from sources that instantiate
// websocketpp endpoints.
#pragma once

#include <log4cxx/logger.h>
#include <websocketpp/config/core_client.hpp>
#include <websocketpp/logger/levels.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include "Common/Redaction.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

namespace websocket {

// The two process-wide loggers behind every endpoint's logs. Named outside the "trellon." tree of
// the channel classes so that the library's protocol records can be switched on their own.
const log4cxx::LoggerPtr& accessLogLogger();
const log4cxx::LoggerPtr& errorLogLogger();
// Writes a line of the error log at WARN or above on logger: a peer's broken frames, or its
// leaving without a close frame, make these as often as it likes, so each of the library's
// channels (warn, rerror, fatal) goes through a process-wide throttle of its own (net::LogThrottle).
// Any thread.
void writePeerCausedError(const log4cxx::LoggerPtr& logger, websocketpp::log::level channel,
                          const log4cxx::LevelPtr& level, const std::string& line);

// The access log of an endpoint: keeps connect and disconnect (INFO), http and fail (TRACE), and
// drops every other channel before the library composes its text. Writes nothing while no logger
// is assigned. Keeps no state but the logger, which the owning channel assigns before the endpoint
// is used; write may run on any thread.
template <typename Names>
class AccessLogger
{
public:
    static constexpr websocketpp::log::level kKept = websocketpp::log::alevel::connect |
                                                     websocketpp::log::alevel::disconnect |
                                                     websocketpp::log::alevel::http | websocketpp::log::alevel::fail;

    explicit AccessLogger(websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::access) {}
    AccessLogger(websocketpp::log::level, websocketpp::log::channel_type_hint::value) {}

    void setLogger(const log4cxx::LoggerPtr& logger) { m_logger = logger; }
    void set_channels(websocketpp::log::level) {}
    void clear_channels(websocketpp::log::level) {}

    constexpr bool static_test(websocketpp::log::level channel) const { return (channel & kKept) != 0; }
    bool dynamic_test(websocketpp::log::level channel) const
    {
        if (!m_logger || (channel & kKept) == 0)
            return false;
        return isPlainConnectOrDisconnect(channel) ? m_logger->isInfoEnabled() : m_logger->isTraceEnabled();
    }

    void write(websocketpp::log::level channel, const std::string& text) { write(channel, text.c_str()); }
    void write(websocketpp::log::level channel, const char* text)
    {
        if (!m_logger || (channel & kKept) == 0)
            return;
        // The library's lines quote what the peer sent (a resource, a user agent).
        if (isPlainConnectOrDisconnect(channel))
            LOG4CXX_INFO(m_logger,
                         "[" << Names::channel_name(channel) << "] " << Common::Redaction::escapeForLog(text));
        else
            LOG4CXX_TRACE(m_logger,
                          "[" << Names::channel_name(channel) << "] " << Common::Redaction::escapeForLog(text));
    }

private:
    static bool isPlainConnectOrDisconnect(websocketpp::log::level channel)
    {
        return channel == websocketpp::log::alevel::connect || channel == websocketpp::log::alevel::disconnect;
    }

    log4cxx::LoggerPtr m_logger;
};

// The error log of an endpoint: info at INFO, warn at WARN, rerror and fatal at ERROR (these
// through writePeerCausedError), devel dropped, everything else at TRACE ("library", or "unknown"
// for a value that is no single channel). Same threads and state as AccessLogger.
template <typename Names>
class ErrorLogger
{
public:
    explicit ErrorLogger(websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::error) {}
    ErrorLogger(websocketpp::log::level, websocketpp::log::channel_type_hint::value) {}

    void setLogger(const log4cxx::LoggerPtr& logger) { m_logger = logger; }
    void set_channels(websocketpp::log::level) {}
    void clear_channels(websocketpp::log::level) {}

    constexpr bool static_test(websocketpp::log::level channel) const
    {
        return channel != websocketpp::log::elevel::none && channel != websocketpp::log::elevel::devel;
    }
    bool dynamic_test(websocketpp::log::level channel) const
    {
        return m_logger && static_test(channel) && m_logger->isEnabledFor(levelOf(channel));
    }

    void write(websocketpp::log::level channel, const std::string& text) { write(channel, text.c_str()); }
    void write(websocketpp::log::level channel, const char* text)
    {
        if (!m_logger || !static_test(channel))
            return;
        const log4cxx::LevelPtr level = levelOf(channel);
        if (!m_logger->isEnabledFor(level))
            return;
        if (level->isGreaterOrEqual(log4cxx::Level::getWarn()))
            writePeerCausedError(m_logger, channel, level,
                                 std::string("[") + nameOf(channel) + "] " + Common::Redaction::escapeForLog(text));
        else
            LOG4CXX_LOG(m_logger, level, "[" << nameOf(channel) << "] " << Common::Redaction::escapeForLog(text));
    }

private:
    static log4cxx::LevelPtr levelOf(websocketpp::log::level channel)
    {
        switch (channel)
        {
        case websocketpp::log::elevel::info:
            return log4cxx::Level::getInfo();
        case websocketpp::log::elevel::warn:
            return log4cxx::Level::getWarn();
        case websocketpp::log::elevel::rerror:
        case websocketpp::log::elevel::fatal:
            return log4cxx::Level::getError();
        default:
            return log4cxx::Level::getTrace();
        }
    }
    static const char* nameOf(websocketpp::log::level channel)
    {
        switch (channel)
        {
        case websocketpp::log::elevel::library:
            return "library";
        case websocketpp::log::elevel::info:
            return "info";
        case websocketpp::log::elevel::warn:
            return "warning";
        case websocketpp::log::elevel::rerror:
            return "error";
        case websocketpp::log::elevel::fatal:
            return "fatal";
        default:
            return "unknown";
        }
    }

    log4cxx::LoggerPtr m_logger;
};

// The message store of a connection: a new message per frame, as the library's own, but a frame
// header's length reserves no more than kLargestReservation bytes: the payload grows with the
// bytes that really arrive, not with what a peer announces. Any thread.
template <typename Message>
class ArrivalSizedMessages : public std::enable_shared_from_this<ArrivalSizedMessages<Message>>
{
public:
    typedef ArrivalSizedMessages<Message> type;
    typedef std::shared_ptr<type> ptr;
    typedef std::weak_ptr<type> weak_ptr;
    typedef typename Message::ptr message_ptr;

    static constexpr size_t kLargestReservation = 65536;

    message_ptr get_message() { return std::make_shared<Message>(this->shared_from_this()); }
    message_ptr get_message(websocketpp::frame::opcode::value op, size_t size)
    {
        return std::make_shared<Message>(this->shared_from_this(), op, std::min(size, kLargestReservation));
    }
    bool recycle(Message*) { return false; }
};

// The endpoint configuration of every WebSocket channel: the iostream transport (the channel moves
// the bytes), the basic mutex policy, a real random source for masking and handshake keys, the
// two log writers above at the endpoint and in its transport, messages of at most 64 MiB (the
// largest JSON packet) that reserve only what arrives.
template <typename Base>
struct LoggerConfig : public Base
{
    typedef LoggerConfig<Base> type;
    typedef AccessLogger<websocketpp::log::alevel> alog_type;
    typedef ErrorLogger<websocketpp::log::elevel> elog_type;

    typedef websocketpp::message_buffer::message<ArrivalSizedMessages> message_type;
    typedef ArrivalSizedMessages<message_type> con_msg_manager_type;
    typedef websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type> endpoint_msg_manager_type;

    static const size_t max_message_size = 64 * 1024 * 1024;

    struct transport_config : public Base::transport_config
    {
        typedef typename type::alog_type alog_type;
        typedef typename type::elog_type elog_type;
    };

    typedef websocketpp::transport::iostream::endpoint<transport_config> transport_type;
};

using ChannelConfig = LoggerConfig<websocketpp::config::core_client>;

} // namespace websocket

namespace websocketpp {
namespace processor {

// The frame reader of every WebSocket channel: the library's own, except that a continuation frame
// reserves room for no more than ArrivalSizedMessages::kLargestReservation of the bytes its header
// announces (the library would reserve them all, up to the largest message, before one arrived);
// the payload grows with the bytes that really arrive. Each step otherwise as the library's: the
// configure step refuses a websocketpp whose own reader is not the text this was copied from
// (cmake/WebsocketppFrameReaderCheck.cmake).
template <>
inline size_t hybi13<websocket::ChannelConfig>::consume(uint8_t* buf, size_t len, lib::error_code& ec)
{
    size_t p = 0;
    ec = lib::error_code();
    while (m_state != READY && m_state != FATAL_ERROR && (p < len || m_bytes_needed == 0))
    {
        if (m_state == HEADER_BASIC)
        {
            p += this->copy_basic_header_bytes(buf + p, len - p);
            if (m_bytes_needed > 0)
                continue;
            ec = this->validate_incoming_basic_header(m_basic_header, base::m_server, !m_data_msg.msg_ptr);
            if (ec)
                break;
            m_state = HEADER_EXTENDED;
            m_cursor = 0;
            m_bytes_needed = frame::get_header_len(m_basic_header) - frame::BASIC_HEADER_LENGTH;
        }
        else if (m_state == HEADER_EXTENDED)
        {
            p += this->copy_extended_header_bytes(buf + p, len - p);
            if (m_bytes_needed > 0)
                continue;
            ec = validate_incoming_extended_header(m_basic_header, m_extended_header);
            if (ec)
                break;
            m_state = APPLICATION;
            m_bytes_needed = static_cast<size_t>(get_payload_size(m_basic_header, m_extended_header));
            const frame::opcode::value op = frame::get_opcode(m_basic_header);
            if (frame::opcode::is_control(op))
            {
                m_control_msg = msg_metadata(m_msg_manager->get_message(op, m_bytes_needed),
                                             frame::get_masking_key(m_basic_header, m_extended_header));
                m_current_msg = &m_control_msg;
            }
            else
            {
                if (!m_data_msg.msg_ptr)
                {
                    if (m_bytes_needed > base::m_max_message_size)
                    {
                        ec = make_error_code(error::message_too_big);
                        break;
                    }
                    m_data_msg = msg_metadata(m_msg_manager->get_message(op, m_bytes_needed),
                                              frame::get_masking_key(m_basic_header, m_extended_header));
                    if (m_permessage_deflate.is_enabled())
                        m_data_msg.msg_ptr->set_compressed(frame::get_rsv1(m_basic_header));
                }
                else
                {
                    std::string& out = m_data_msg.msg_ptr->get_raw_payload();
                    if (out.size() + m_bytes_needed > base::m_max_message_size)
                    {
                        ec = make_error_code(error::message_too_big);
                        break;
                    }
                    // Each frame starts a new masking key; all other state remains between frames.
                    m_data_msg.prepared_key =
                        prepare_masking_key(frame::get_masking_key(m_basic_header, m_extended_header));
                    out.reserve(
                        out.size() +
                        std::min(m_bytes_needed, websocket::ChannelConfig::con_msg_manager_type::kLargestReservation));
                }
                m_current_msg = &m_data_msg;
            }
        }
        else if (m_state == EXTENSION)
        {
            m_state = APPLICATION;
        }
        else if (m_state == APPLICATION)
        {
            const size_t bytes_to_process = std::min(m_bytes_needed, len - p);
            if (bytes_to_process > 0)
            {
                p += this->process_payload_bytes(buf + p, bytes_to_process, ec);
                if (ec)
                    break;
            }
            if (m_bytes_needed > 0)
                continue;
            // The last frame of the message makes it ready; otherwise the next frame's header follows.
            if (frame::get_fin(m_basic_header))
            {
                ec = finalize_message();
                if (ec)
                    break;
            }
            else
                this->reset_headers();
        }
        else
        {
            ec = make_error_code(error::general);
            return 0;
        }
    }
    return p;
}

} // namespace processor
} // namespace websocketpp

namespace websocket {

// Assigns the two process-wide loggers to an endpoint's logs; right after the endpoint is built.
template <typename Endpoint>
void wireEndpointLogs(Endpoint& endpoint)
{
    endpoint.get_alog().setLogger(accessLogLogger());
    endpoint.get_elog().setLogger(errorLogLogger());
}

} // namespace websocket
