#include "net/URI.h"

#include "Common/Logging.h"
#include "net/InternalException.h"

#include "Common/Redaction.h"

#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>

namespace net {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.net.URI")

// strtol's reading, cut to the low 16 bits: "70000" is 4464, "-1" 65535, "x" 0, "80ab" 80.
uint16_t readPort(const std::string& text)
{
    return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

std::string withoutMappedPrefix(const std::string& host)
{
    // An IPv4 peer on an IPv6 socket is reported with this prefix before its dotted address;
    // cutting it makes the host read the same over either family. A host shorter than the prefix
    // compares unequal and is returned whole.
    static const std::string prefix = "::ffff:";
    return host.compare(0, prefix.size(), prefix) == 0 ? host.substr(prefix.size()) : host;
}

// The numeric host (without the IPv4-mapped prefix) and port of an IPv4 or IPv6 address, as
// getnameinfo would give them, with no look-up of its own; false for any other address, or one
// whose scope getnameinfo would name.
bool numericText(const sockaddr* address, size_t length, std::string& host, uint16_t& port)
{
    // Large enough for the longest IPv6 text with its terminator, and so for IPv4 as well.
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
            return false;
        host = text;
        port = ntohs(in->sin_port);
        return true;
    }
    // The length is checked before the cast so that a short address is never read past its end.
    // Each false return leaves host and port untouched, and FromSockAddr then asks getnameinfo.
    if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6))
        return false;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (in6->sin6_scope_id != 0 || !inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)))
        return false;
    host = withoutMappedPrefix(text);
    port = ntohs(in6->sin6_port);
    return true;
}

// The canonical name of this machine, or a fallback that is logged.
std::string thisHostName()
{
    char name[1025] = {};
    // One byte is held back from the call, so the zero-filled buffer stays terminated even when
    // the name is cut.
    if (gethostname(name, sizeof(name) - 1) != 0)
    {
        LOG4CXX_ERROR(logger(), "unable to determine the name of this host, using 127.0.0.1");
        return "127.0.0.1";
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(name, nullptr, &hints, &list);
    if (result != 0)
    {
        LOG4CXX_ERROR(logger(), "getaddrinfo on '" << name << "' failed: " << gai_strerror(result));
        return name;
    }
    // ai_canonname belongs to the list, so it is copied before the list is freed. Only the first
    // entry carries it.
    const std::string canonical = list->ai_canonname ? list->ai_canonname : name;
    freeaddrinfo(list);
    return canonical;
}

} // namespace

// The parts are kept without their separators: no "@" after the user info, no brackets around an
// IPv6 host, no "?" before the query. The path is the exception and keeps its leading "/".
struct URI::Impl
{
    std::string scheme;
    std::string userInfo;
    std::string host;
    uint16_t port = 0;
    bool portWritten = false; // ":0" asks the system for a port; no port at all asks for the default
    std::string path;
    std::string query;
};

URI::SocketAddress::SocketAddress() : list(nullptr) {}

URI::SocketAddress::~SocketAddress()
{
    // A null list means nothing has been resolved yet. Entries reached through the list die with
    // this object.
    if (list)
        freeaddrinfo(list);
}

URI::URI() : m_impl(std::make_unique<Impl>()) {}

URI::URI(const URI& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}

URI& URI::operator=(const URI& other)
{
    // The copy is made before the old fields go, so a failed copy leaves this one as it was.
    m_impl = std::make_unique<Impl>(*other.m_impl);
    return *this;
}

URI::URI(URI&& other) noexcept = default;

URI& URI::operator=(URI&& other) noexcept = default;

URI::~URI() = default;

URI URI::FromString(const std::string& text)
{
    const std::string::size_type schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        throw InternalException("unable to find scheme", true);

    URI uri;
    Impl& fields = *uri.m_impl;
    fields.scheme = text.substr(0, schemeEnd);
    const std::string::size_type authorityStart = schemeEnd + 3;

    std::string authority;
    const std::string::size_type authorityEnd = text.find_first_of("/?", authorityStart);
    if (authorityEnd == std::string::npos)
    {
        authority = text.substr(authorityStart);
    }
    else
    {
        authority = text.substr(authorityStart, authorityEnd - authorityStart);
        if (text[authorityEnd] == '/')
        {
            // Only the first "?" separates; later ones stay in the query.
            const std::string::size_type question = text.find('?', authorityEnd);
            if (question == std::string::npos)
            {
                fields.path = text.substr(authorityEnd);
            }
            else
            {
                fields.path = text.substr(authorityEnd, question - authorityEnd);
                fields.query = text.substr(question + 1);
            }
        }
        else
        {
            fields.query = text.substr(authorityEnd + 1);
        }
    }

    std::string hostPart = authority;
    // Searched in the authority alone, so an "@" in the path or query does not create user info.
    const std::string::size_type at = authority.find('@');
    if (at != std::string::npos)
    {
        fields.userInfo = authority.substr(0, at);
        hostPart = authority.substr(at + 1);
    }

    const std::string::size_type open = hostPart.find('[');
    const std::string::size_type close = hostPart.find(']');
    // An IPv6 host has colons of its own, so the port's colon is looked for after the closing
    // bracket. Without brackets the first colon ends the host: a bare "::1" would give an empty
    // host and port 0.
    if (open != std::string::npos && close != std::string::npos && open < close)
    {
        fields.host = hostPart.substr(open + 1, close - open - 1);
        const std::string::size_type colon = hostPart.find(':', close);
        if (colon != std::string::npos)
        {
            fields.port = readPort(hostPart.substr(colon + 1));
            fields.portWritten = true;
        }
    }
    else
    {
        const std::string::size_type colon = hostPart.find(':');
        if (colon == std::string::npos)
        {
            fields.host = hostPart;
        }
        else
        {
            fields.host = hostPart.substr(0, colon);
            fields.port = readPort(hostPart.substr(colon + 1));
            fields.portWritten = true;
        }
    }
    return uri;
}

// With numericHost the host stays an address and no name is looked up. Otherwise loopback becomes
// "localhost", the wildcard address becomes this machine's name, and the rest goes through a
// reverse look-up that can block on the resolver. The scheme must not be null.
URI URI::FromSockAddr(sockaddr* address, size_t length, bool numericHost, const char* scheme)
{
    URI uri;
    uri.m_impl->scheme = scheme;
    if (numericHost && numericText(address, length, uri.m_impl->host, uri.m_impl->port))
        return uri;
    char host[1025] = {};
    char service[32] = {};
    // The numeric form is needed in both modes: the loopback and wildcard tests below compare it
    // as text.
    if (getnameinfo(address, static_cast<socklen_t>(length), host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return uri; // not an address family the resolver knows: no host, no port

    const std::string numeric = host;
    if (numericHost)
    {
        uri.m_impl->host = withoutMappedPrefix(numeric);
    }
    else if (numeric == "127.0.0.1" || numeric == "::ffff:127.0.0.1" || numeric == "::1")
    {
        uri.m_impl->host = "localhost";
    }
    else if (numeric == "0.0.0.0" || numeric == "::")
    {
        uri.m_impl->host = thisHostName();
    }
    else
    {
        char name[1025] = {};
        char ignored[32] = {};
        // Without NI_NAMEREQD getnameinfo answers with the numeric form when the address has no
        // name, so the result can still carry the mapped prefix.
        if (getnameinfo(address, static_cast<socklen_t>(length), name, sizeof(name), ignored, sizeof(ignored),
                        NI_NUMERICSERV) == 0)
            uri.m_impl->host = withoutMappedPrefix(name);
        else
            uri.m_impl->host = withoutMappedPrefix(numeric);
    }
    // NI_NUMERICSERV made this plain digits from a 16-bit port, so the cast loses nothing.
    uri.m_impl->port = static_cast<uint16_t>(std::strtol(service, nullptr, 10));
    return uri;
}

URI URI::FromSockAddress(const SocketAddress& address, const char* scheme)
{
    if (!address.list)
    {
        URI uri;
        uri.m_impl->scheme = scheme;
        return uri;
    }
    // Only the first entry of the list is used; resolveToIPAddresses covers the whole list.
    return FromSockAddr(address.list->ai_addr, address.list->ai_addrlen, true, scheme);
}

std::string URI::getScheme() const
{
    return m_impl->scheme;
}
std::string URI::getUserInfo() const
{
    return m_impl->userInfo;
}
std::string URI::getHost() const
{
    return m_impl->host;
}
uint16_t URI::getPort() const
{
    return m_impl->port;
}
bool URI::hasPort() const
{
    // The second test is for URIs made from a socket address, which set the port but not
    // portWritten.
    return m_impl->portWritten || m_impl->port != 0;
}
std::string URI::getPath() const
{
    return m_impl->path;
}
std::string URI::getQuery() const
{
    return m_impl->query;
}
void URI::setScheme(const std::string& scheme)
{
    m_impl->scheme = scheme;
}
void URI::setUserInfo(const std::string& userInfo)
{
    m_impl->userInfo = userInfo;
}
void URI::setHost(const std::string& host)
{
    m_impl->host = host;
}
void URI::setPort(const uint16_t& port)
{
    m_impl->port = port;
    // Setting 0 means no port at all; a URI with an explicit ":0" comes only from parsing one.
    m_impl->portWritten = port != 0;
}
void URI::setPath(const std::string& path)
{
    // Stored as given: a path without a leading "/" would run into the authority when the text is
    // built.
    m_impl->path = path;
}
void URI::setQuery(const std::string& query)
{
    m_impl->query = query;
}

namespace {

void appendAuthority(std::string& out, const std::string& userInfo, const std::string& host, uint16_t port)
{
    if (!userInfo.empty())
    {
        out += userInfo;
        out += '@';
    }
    // A colon in the host means IPv6. Without the brackets FromString would take the first colon
    // as the start of the port.
    if (host.find(':') != std::string::npos)
    {
        out += '[';
        out += host;
        out += ']';
    }
    else
        out += host;
    // Port 0 is left out whether or not it was written, so "h:0" and "h" give the same authority
    // text here and in every comparison built on it.
    if (port != 0)
    {
        out += ':';
        out += std::to_string(port);
    }
}

} // namespace

std::ostream& URI::Print(std::ostream& out) const
{
    return out << ToString();
}

std::string URI::ToString() const
{
    return ToStringAs(m_impl->scheme);
}

// Writes the URI under another scheme without changing the object.
std::string URI::ToStringAs(const std::string& scheme) const
{
    // The 16 spare characters cover "://", "@", two brackets, ":", five port digits and "?", 13 in
    // all, so the appends below need no further allocation.
    std::string out;
    // The port's digits and the punctuation at most.
    out.reserve(scheme.size() + m_impl->userInfo.size() + m_impl->host.size() + m_impl->path.size() +
                m_impl->query.size() + 16);
    out += scheme;
    out += "://";
    appendAuthority(out, m_impl->userInfo, m_impl->host, m_impl->port);
    out += getPathAndQuery();
    return out;
}

std::string URI::getPathAndQuery() const
{
    // An empty query loses its "?", so "/a?" parsed and written again is "/a".
    return m_impl->query.empty() ? m_impl->path : m_impl->path + "?" + m_impl->query;
}

std::string URI::ToMaskedString() const
{
    // Parsing ends the user info at the first "@", so the rest of a password holding "@" sits in
    // the host: the authority is masked as one text.
    std::ostringstream out;
    // For "u:p@q@h" parsing gives user info "u:p" and host "q@h"; getAuthority joins them again,
    // so the masking sees the full text and not just "u:p".
    out << m_impl->scheme << "://" << Common::Redaction::maskPassword(getAuthority()) << m_impl->path;
    if (!m_impl->query.empty())
        out << '?' << m_impl->query;
    return out.str();
}

std::string URI::getAuthority() const
{
    std::string out;
    appendAuthority(out, m_impl->userInfo, m_impl->host, m_impl->port);
    return out;
}

bool URI::operator==(const URI& other) const
{
    // A comparison of texts: case counts and no host is resolved, so a name and its address are
    // different URIs.
    return m_impl->query == other.m_impl->query && m_impl->path == other.m_impl->path &&
           getAuthority() == other.getAuthority() && m_impl->scheme == other.m_impl->scheme;
}

bool URI::operator!=(const URI& other) const
{
    return !(*this == other);
}

// Orders by scheme, authority, path and query, the same parts operator== compares, so two URIs are
// equal exactly when neither is less. Ports sort as text within the authority: "h:10" comes before
// "h:9".
bool URI::operator<(const URI& other) const
{
    if (m_impl->scheme != other.m_impl->scheme)
        return m_impl->scheme < other.m_impl->scheme;
    const std::string authority = getAuthority();
    const std::string otherAuthority = other.getAuthority();
    if (authority != otherAuthority)
        return authority < otherAuthority;
    if (m_impl->path != other.m_impl->path)
        return m_impl->path < other.m_impl->path;
    return m_impl->query < other.m_impl->query;
}

void URI::ToSockAddress(SocketAddress& address, bool anyScheme) const
{
    if (!anyScheme && m_impl->scheme != "tcp" && m_impl->scheme != "udp")
        throw InternalException("invalid scheme", true);

    addrinfo hints{};
    // AI_PASSIVE matters only when no host is passed: the result is then the wildcard address,
    // ready for bind. With a host it is ignored.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type makes the resolver return each address once instead of once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Passed even when the port is 0, because getaddrinfo refuses a call in which both host and
    // service are null.
    const std::string service = std::to_string(m_impl->port);
    const bool anyHost = m_impl->host.empty() || m_impl->host == "*";

    addrinfo* list = nullptr;
    const int result = getaddrinfo(anyHost ? nullptr : m_impl->host.c_str(), service.c_str(), &hints, &list);
    if (result != 0)
    {
        const std::string message = "Error resolving hostname " + m_impl->host + ": " + gai_strerror(result);
        throw InternalException(message.c_str(), true);
    }
    // The old list is freed only after the new look-up has succeeded, so a failed call leaves the
    // caller's address as it was.
    if (address.list)
        freeaddrinfo(address.list);
    address.list = list;
}

std::vector<URI> URI::resolveToIPAddresses() const
{
    SocketAddress address;
    // Any scheme is allowed here because the scheme is only copied into the results. Those carry
    // scheme, numeric host and port; user info, path and query are dropped. The local
    // SocketAddress frees the list on return and on a throw.
    ToSockAddress(address, true);
    std::vector<URI> result;
    for (addrinfo* entry = address.list; entry; entry = entry->ai_next)
        result.push_back(FromSockAddr(entry->ai_addr, entry->ai_addrlen, true, m_impl->scheme.c_str()));
    return result;
}

} // namespace net
