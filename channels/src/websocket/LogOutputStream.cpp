/*
 * Prepares the library's log lines for log4cxx: a line is reduced to a kind, which picks its level
 * and separates its throttle, and its text is masked and escaped for display. Loggers, level table
 * and throttles are function-local statics, built on first use and shared by all threads.
 */
#include "websocket/LogOutputStream.h"

#include "net/LogThrottle.h"

#include "Common/Redaction.h"

#include <websocketpp/processors/base.hpp>
#include <websocketpp/transport/base/connection.hpp>

#include <algorithm>
#include <sstream>

namespace websocket {

const log4cxx::LoggerPtr& accessLogLogger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("websocketpp.access");
    return instance;
}

const log4cxx::LoggerPtr& errorLogLogger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("websocketpp.error");
    return instance;
}

std::string kindOfLibraryLine(const std::string& text)
{
    // "<step> error: <category>:<code> (<message>)" keeps the step and the library's error code;
    // any other line ends at its first ": ", after which the library puts what varies.
    size_t end = text.find(": ");
    if (end != std::string::npos)
    {
        const size_t code = end + 2;
        const size_t message = text.find(" (", code);
        if (message != std::string::npos && message > code)
        {
            // In "step error: cat:7 (text)" the candidate is "cat:7", so the kind is "step error:
            // cat:7". A candidate with a space or without a colon is ordinary text, and the cut
            // stays at the first ": ".
            const std::string candidate = text.substr(code, message - code);
            if (candidate.find(':') != std::string::npos && candidate.find(' ') == std::string::npos)
                end = message;
        }
    }
    // Without a ": " end is npos, and the length limit alone cuts the line.
    return text.substr(0, std::min(end, kMaxKindLength));
}

log4cxx::LevelPtr levelOfLibraryLine(const std::string& text, const log4cxx::LevelPtr& channelLevel)
{
    // The kinds as the library writes them: its step, then its error code.
    const auto kindOf = [](const char* step, const websocketpp::lib::error_code& code) {
        std::ostringstream line;
        line << step << " error: " << code;
        return line.str();
    };
    // Streaming an error_code gives category name, colon and value, the form kindOfLibraryLine
    // keeps, so plain equality finds the kind below.
    static const struct
    {
        std::string kind;
        log4cxx::LevelPtr level;
    } kLevels[] = {
        {kindOf("handle_read_handshake",
                websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof)),
         log4cxx::Level::getDebug()},
        {kindOf("consume",
                websocketpp::processor::error::make_error_code(websocketpp::processor::error::message_too_big)),
         log4cxx::Level::getDebug()},
        {kindOf("handle_read_frame",
                websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof)),
         log4cxx::Level::getWarn()},
    };
    const std::string kind = kindOfLibraryLine(text);
    for (const auto& known : kLevels)
    {
        if (kind == known.kind)
            return known.level;
    }
    return channelLevel;
}

std::string shownLibraryLine(const std::string& text)
{
    std::string shown;
    for (std::string::size_type at = 0; at < text.size();)
    {
        // For the last word find gives npos and min turns it into the text's length; the separator
        // is then empty and the next start lies past the end, which stops the loop.
        const std::string::size_type wordEnd = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, wordEnd - at);
        shown += (word.empty() || word[0] != '/' ? word : Common::Redaction::maskClientUri(word));
        shown += text.substr(wordEnd, 1);
        at = wordEnd + 1;
    }
    return Common::Redaction::escapeForLog(shown);
}

void writePeerCausedError(const log4cxx::LoggerPtr& logger, const std::string& kind, const log4cxx::LevelPtr& level,
                          const std::string& line)
{
    // Static so that every call reaches the same throttles; one made per call would remember no
    // earlier line.
    static net::LogThrottleKinds kinds;
    kinds.of(logger, kind).report(level, line);
}

} // namespace websocket
