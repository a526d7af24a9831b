// The header of a proxy's answer to a CONNECT request, taken from the bytes that the proxy sends.
#pragma once

#include <cstddef>
#include <string>

namespace websocketpp {
namespace http {
namespace parser {
class response;
} // namespace parser
} // namespace http
} // namespace websocketpp

namespace socketio {

// Collects a proxy's answer up to the blank line that ends its header, so that the bytes after it,
// the first ones of the tunnel, can stay where they are; and checks the status line before
// websocketpp's parser sees it, since that parser takes any first word for the version and keeps
// any number as its status enum, whose values end at 511.
//
// A plain value of one exchange, used by one thread.
class ProxyResponseReader
{
public:
    // The longest header taken, status line and blank line included (websocketpp's limit).
    static const std::size_t maxHeaderSize;

    ProxyResponseReader();

    // Takes the bytes that follow those taken so far and returns how many of them belong to the
    // header: all of them until its blank line, none once it is complete. Throws std::runtime_error:
    // "invalid status line in proxy response" as soon as the first line is complete and is not
    // "HTTP/", a version, a space, a status of three digits from 100 to 599, a space and a reason
    // (possibly empty); "proxy response header exceeds <maxHeaderSize> bytes".
    std::size_t consume(const char* data, std::size_t size);
    bool complete() const { return m_complete; }

    // The header as taken, the blank line included.
    const std::string& header() const { return m_header; }
    // REQUIRES: the status line is complete (always so once complete() is true).
    int statusCode() const { return m_status; }

    // text with its control characters replaced by '?', fit for a log line or an error text.
    static std::string printable(std::string text);

    // Hands the complete header to a fresh parser, which then has its headers ready. Throws
    // std::runtime_error "proxy answered status <code>, which is unknown" for a status above 511
    // (not an HTTP status, and beyond the parser's enum), and what the parser throws.
    // REQUIRES: complete().
    void parseInto(websocketpp::http::parser::response& response) const;

private:
    // Throws unless the line that ends at lineEnd is a valid status line; keeps its status.
    void checkStatusLine(std::size_t lineEnd);

    std::string m_header;
    int m_status; // 0 until the status line is complete
    bool m_complete;
};

} // namespace socketio
