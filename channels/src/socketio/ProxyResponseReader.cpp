/*
 * Gathers a proxy's response header from chunks of any size and checks it before websocketpp's
 * parser sees it. consume stops at the blank line and tells how many new bytes it took, so the
 * caller can keep those that follow the header. parseInto then hands the stored text to the
 * parser. A bad status line, an overlong header or a status above the parser's range throws.
 */
#include "socketio/ProxyResponseReader.h"

// response.hpp uses the memory helpers without including them.
#include <websocketpp/common/memory.hpp>
#include <websocketpp/http/constants.hpp>
#include <websocketpp/http/response.hpp>

#include <stdexcept>

namespace socketio {

namespace {

const char kLineEnd[] = "\r\n";
const char kHeaderEnd[] = "\r\n\r\n";
const std::size_t kHeaderEndSize = sizeof(kHeaderEnd) - 1;

// The highest value of websocketpp's status enum: the parser holds no higher number soundly.
const int kHighestKnownStatus = websocketpp::http::status_code::network_authentication_required;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

const std::size_t ProxyResponseReader::maxHeaderSize = websocketpp::http::max_header_size;

ProxyResponseReader::ProxyResponseReader() : m_status(0), m_complete(false) {}

std::size_t ProxyResponseReader::consume(const char* data, std::size_t size)
{
    if (m_complete)
        return 0;
    // The header end may straddle what was taken before: search from just before the new bytes.
    const std::size_t searchFrom = m_header.size() < kHeaderEndSize ? 0 : m_header.size() - (kHeaderEndSize - 1);
    const std::size_t before = m_header.size();
    const std::size_t room = maxHeaderSize - before;
    // One byte past the limit is enough to detect an overlong header, so a huge chunk is not
    // copied whole.
    m_header.append(data, size < room + 1 ? size : room + 1);

    // Checked as soon as the first line is in, so a peer that speaks something else fails without
    // waiting for a header end.
    if (m_status == 0)
    {
        const std::size_t lineEnd = m_header.find(kLineEnd);
        if (lineEnd != std::string::npos)
            checkStatusLine(lineEnd);
    }
    const std::size_t end = m_header.find(kHeaderEnd, searchFrom);
    if (end == std::string::npos ? m_header.size() > maxHeaderSize : end + kHeaderEndSize > maxHeaderSize)
        throw std::runtime_error("proxy response header exceeds " + std::to_string(maxHeaderSize) + " bytes");
    // No end and no throw means the header is within the limit, so the whole chunk was appended.
    if (end == std::string::npos)
        return size;
    m_header.resize(end + kHeaderEndSize);
    m_complete = true;
    // With 30 bytes held and a header of 50, a chunk of 40 returns 20; the other 20 stay with the
    // caller.
    return m_header.size() - before;
}

void ProxyResponseReader::checkStatusLine(std::size_t lineEnd)
{
    const std::string& h = m_header;
    const std::size_t versionEnd = h.find(' ');
    // In "HTTP/1.1 200 OK" versionEnd is 8, the digits are at 9 to 11 and the space at 12; that
    // last space is required.
    const bool valid = h.compare(0, 5, "HTTP/") == 0 && versionEnd > 5 && versionEnd < lineEnd &&
                       versionEnd + 4 < lineEnd && isDigit(h[versionEnd + 1]) && isDigit(h[versionEnd + 2]) &&
                       isDigit(h[versionEnd + 3]) && h[versionEnd + 4] == ' ';
    const int status = valid ? std::stoi(h.substr(versionEnd + 1, 3)) : 0;
    if (status < 100 || status > 599)
        throw std::runtime_error("invalid status line in proxy response");
    m_status = status;
}

std::string ProxyResponseReader::printable(std::string text)
{
    // The cast keeps bytes from 0x80 up, which a signed char would make negative and so replace.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

void ProxyResponseReader::parseInto(websocketpp::http::parser::response& response) const
{
    if (m_status > kHighestKnownStatus)
        throw std::runtime_error("proxy answered status " + std::to_string(m_status) + ", which is unknown");
    response.consume(m_header.data(), m_header.size());
}

} // namespace socketio
