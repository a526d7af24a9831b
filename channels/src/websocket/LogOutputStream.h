// websocketpp's access and error logs carried into log4cxx. Include only from sources that
// instantiate websocketpp endpoints.
#pragma once

#include <log4cxx/logger.h>
#include <websocketpp/logger/levels.hpp>

#include <string>

namespace websocket {

// The two process-wide loggers behind every endpoint's logs. Named outside the "trellon." tree of
// the channel classes so that the library's protocol records can be switched on their own.
const log4cxx::LoggerPtr& accessLogLogger();
const log4cxx::LoggerPtr& errorLogLogger();
// The kind of one of the library's error lines, for its throttle: the fixed text before what
// varies (a step and the library's error code, or the text up to its first ": "), at most
// kMaxKindLength characters. Never more than the library's own words.
constexpr size_t kMaxKindLength = 96;
std::string kindOfLibraryLine(const std::string& text);
// The level of one of the library's error lines, written at channelLevel by the library. By its kind:
// a connection that ended before its upgrade request was read (a balancer's health check, a port
// scan) is nobody's fault, and a message past the connection's limit, which the library refuses with
// 1009, is recorded by the channel itself (WSChannel::refusedOversizedMessage): both DEBUG. A peer
// that left without a close frame is the peer's slip, no error of the gateway's: WARN, so that a
// peer's end stays a line of its kind under its throttle. Any other line keeps channelLevel.
log4cxx::LevelPtr levelOfLibraryLine(const std::string& text, const log4cxx::LevelPtr& channelLevel);
// One of the library's lines as a log line shows it: each word that starts with "/" is a resource a
// client asked for (Common::Redaction::maskClientUri: its query's values hidden), and the whole is
// escaped and cut as every text a peer chose (Common::Redaction::escapeForLog).
std::string shownLibraryLine(const std::string& text);
// Writes a line of the error log at WARN or above on logger: a peer's broken frames, or its
// leaving without a close frame, make these as often as it likes, so each kind of the library's
// lines (kindOfLibraryLine, with its channel) goes through a throttle of its own
// (net::LogThrottleKinds). Any thread.
void writePeerCausedError(const log4cxx::LoggerPtr& logger, const std::string& kind, const log4cxx::LevelPtr& level,
                          const std::string& line);

// The access log of an endpoint: keeps connect and disconnect (DEBUG: a connection's record is the
// access line of the one who accepted it), http and fail (TRACE), and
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
        return isPlainConnectOrDisconnect(channel) ? m_logger->isDebugEnabled() : m_logger->isTraceEnabled();
    }

    void write(websocketpp::log::level channel, const std::string& text) { write(channel, text.c_str()); }
    void write(websocketpp::log::level channel, const char* text)
    {
        if (!m_logger || (channel & kKept) == 0)
            return;
        // The library's lines quote what the peer sent (a resource, a user agent).
        if (isPlainConnectOrDisconnect(channel))
            LOG4CXX_DEBUG(m_logger, "[" << Names::channel_name(channel) << "] " << shownLibraryLine(text));
        else
            LOG4CXX_TRACE(m_logger, "[" << Names::channel_name(channel) << "] " << shownLibraryLine(text));
    }

private:
    static bool isPlainConnectOrDisconnect(websocketpp::log::level channel)
    {
        return channel == websocketpp::log::alevel::connect || channel == websocketpp::log::alevel::disconnect;
    }

    log4cxx::LoggerPtr m_logger;
};

// The error log of an endpoint: info at INFO, warn at WARN, rerror and fatal at ERROR, but as
// levelOfLibraryLine says for its kind (WARN and above through writePeerCausedError), devel dropped,
// everything else at TRACE ("library", or "unknown" for a value that is no single channel). Same threads and state as
// AccessLogger.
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
        const log4cxx::LevelPtr level = levelOfLibraryLine(text, levelOf(channel));
        if (!m_logger->isEnabledFor(level))
            return;
        if (level->isGreaterOrEqual(log4cxx::Level::getWarn()))
            writePeerCausedError(m_logger, std::string(nameOf(channel)) + " " + kindOfLibraryLine(text), level,
                                 std::string("[") + nameOf(channel) + "] " + shownLibraryLine(text));
        else
            LOG4CXX_LOG(m_logger, level, "[" << nameOf(channel) << "] " << shownLibraryLine(text));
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

// Assigns the two process-wide loggers to an endpoint's logs; right after the endpoint is built.
template <typename Endpoint>
void wireEndpointLogs(Endpoint& endpoint)
{
    endpoint.get_alog().setLogger(accessLogLogger());
    endpoint.get_elog().setLogger(errorLogLogger());
}

} // namespace websocket
