#include "Pathwick/Proxy.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <log4cxx/logger.h>

#include <cstdlib>

namespace Pathwick {

namespace {

COMMON_DEFINE_LOGGER(logger, "Pathwick.Proxy")

// Found: the text from position up to the separator; position moves behind the separator.
// Not found: the empty text; position stays.
std::string copyPartIfMatch(const std::string& text, const char* separator, std::string::size_type& position)
{
    const std::string::size_type found = text.find(separator, position);
    if (found == std::string::npos)
        return std::string();
    std::string part = text.substr(position, found - position);
    position = found + std::char_traits<char>::length(separator);
    return part;
}

// As copyPartIfMatch, except that without the separator the rest of the text is the part.
std::string copyPartTillMatch(const std::string& text, const char* separator, std::string::size_type& position)
{
    if (text.find(separator, position) != std::string::npos)
        return copyPartIfMatch(text, separator, position);
    std::string part = text.substr(position);
    position = text.size();
    return part;
}

const char* nullIfEmpty(const std::string& part)
{
    return part.empty() ? nullptr : part.c_str();
}

} // namespace

const char* Proxy::desc() const
{
    return m_description.c_str();
}

const char* Proxy::scheme() const
{
    return nullIfEmpty(m_scheme);
}

const char* Proxy::username() const
{
    return nullIfEmpty(m_username);
}

const char* Proxy::password() const
{
    return nullIfEmpty(m_password);
}

const char* Proxy::hostname() const
{
    return m_hostname.c_str();
}

unsigned short Proxy::port() const
{
    return m_port;
}

void Proxy::set(const std::string& description)
{
    LOG4CXX_TRACE(logger(), "set('" << Common::Redaction::maskProxyPassword(description) << "')");
    m_description = description;
    parseDescription();
}

void Proxy::parseDescription()
{
    std::string::size_type position = 0;
    m_scheme = copyPartIfMatch(m_description, "://", position);
    const std::string userInfo = copyPartIfMatch(m_description, "@", position);
    m_hostname = copyPartTillMatch(m_description, ":", position);
    const std::string portText = copyPartTillMatch(m_description, "/", position);
    // Only the low 16 bits are kept, as callers have always seen them (70000 is 4464, -1 is 65535).
    m_port = static_cast<unsigned short>(std::strtol(portText.c_str(), nullptr, 10));

    position = 0;
    m_username = copyPartTillMatch(userInfo, ":", position);
    // The user information holds no "@", so this is everything behind its first ":".
    m_password = copyPartTillMatch(userInfo, "@", position);
}

} // namespace Pathwick
