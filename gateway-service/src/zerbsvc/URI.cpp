/*
 * Takes URI text apart into fields, builds URIs from socket addresses, and turns them back into
 * text or into addresses to bind or connect to. FromString and Print mirror each other: brackets,
 * "@", ":" and "?" are dropped on the way in and put back on the way out, so the fields hold bare
 * values. The socket functions all end in FromSockAddr, which picks between numeric text and a
 * name. Resolution goes the other way through ToSockAddress, whose list a SocketAddress owns and
 * frees. Equality and order both rest on the printed authority.
 */
#include "zerbsvc/URI.h"

#include "Common/Logging.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <netdb.h>
#include <unistd.h>

namespace zerbsvc {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Net.URI")

uint16_t readPort(const std::string& text)
{
    // Reading stops at the first character that is no digit, so "8080x" gives 8080 and text
    // without a number gives 0, which stands for no port. 70000 wraps to 4464.
    return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

std::string withoutMappedPrefix(const std::string& host)
{
    static const std::string mapped = "::ffff:";
    return host.compare(0, mapped.size(), mapped) == 0 ? host.substr(mapped.size()) : host;
}

// This machine's canonical name, for an address that stands for every interface.
std::string thisHostName()
{
    char name[1025] = {};
    // The last byte is held back and stays zero, so a name cut to fit is still terminated.
    if (gethostname(name, sizeof(name) - 1) != 0)
    {
        LOG4CXX_ERROR(logger(), "unable to determine the name of this host, using 127.0.0.1");
        return "127.0.0.1";
    }
    addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_DGRAM;
    URI::SocketAddress found;
    addrinfo* list = nullptr;
    const int error = getaddrinfo(name, nullptr, &hints, &list);
    if (error != 0)
    {
        LOG4CXX_ERROR(logger(), "getaddrinfo on '" << name << "' failed: " << gai_strerror(error));
        return name;
    }
    // found takes the list over only after success and frees it on return, once the returned
    // string has copied the name out of it.
    found.reset(list);
    return list->ai_canonname ? list->ai_canonname : name;
}

} // namespace

URI::SocketAddress::~SocketAddress()
{
    reset();
}

// list must not be the one already held: it would be freed and then kept.
void URI::SocketAddress::reset(addrinfo* list)
{
    if (m_list)
        freeaddrinfo(m_list);
    m_list = list;
}

URI URI::FromString(const std::string& text)
{
    URI uri;
    const std::string::size_type schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        throw std::runtime_error("unable to find scheme");
    uri.m_scheme = text.substr(0, schemeEnd);

    const std::string::size_type authorityStart = schemeEnd + 3;
    const std::string::size_type authorityEnd = text.find_first_of("/?", authorityStart);
    // Without "/" or "?" authorityEnd is npos, and the huge count that results makes substr take
    // the rest of the text.
    const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    if (authorityEnd != std::string::npos)
    {
        if (text[authorityEnd] == '/')
        {
            const std::string::size_type queryStart = text.find('?', authorityEnd);
            uri.m_path = text.substr(authorityEnd, queryStart - authorityEnd);
            if (queryStart != std::string::npos)
                uri.m_query = text.substr(queryStart + 1);
        }
        else
        {
            uri.m_query = text.substr(authorityEnd + 1);
        }
    }

    std::string hostPart = authority;
    // The user info has to go before the port is looked for, as a colon in it would otherwise be
    // taken for the port's.
    const std::string::size_type at = authority.find('@');
    if (at != std::string::npos)
    {
        uri.m_userInfo = authority.substr(0, at);
        hostPart = authority.substr(at + 1);
    }

    // Brackets are tried first because the colons inside an IPv6 address do not start a port. An
    // opening bracket that is not closed falls through to the plain form.
    const std::string::size_type open = hostPart.find('[');
    const std::string::size_type close = open == std::string::npos ? std::string::npos : hostPart.find(']', open + 1);
    if (close != std::string::npos)
    {
        uri.m_host = hostPart.substr(open + 1, close - open - 1);
        if (close + 1 < hostPart.size() && hostPart[close + 1] == ':')
            uri.m_port = readPort(hostPart.substr(close + 2));
    }
    else
    {
        // The first colon ends the host here, so an IPv6 address has to come in brackets.
        const std::string::size_type colon = hostPart.find(':');
        uri.m_host = hostPart.substr(0, colon);
        if (colon != std::string::npos)
            uri.m_port = readPort(hostPart.substr(colon + 1));
    }
    return uri;
}

// The numeric text is fetched even when a name is wanted, since it decides which kind of address
// this is. Only an address that is neither loopback nor wildcard is looked up by name, a call that
// may wait for a name server.
URI URI::FromSockAddr(const sockaddr* address, socklen_t length, bool numericHost)
{
    URI uri;
    uri.m_scheme = "tcp";
    char host[1025] = {};
    char service[32] = {};
    getnameinfo(address, length, host, sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string numeric = host;
    if (numericHost)
    {
        uri.m_host = withoutMappedPrefix(numeric);
    }
    else if (numeric == "127.0.0.1" || numeric == "::ffff:127.0.0.1" || numeric == "::1")
    {
        uri.m_host = "localhost";
    }
    else if (numeric == "0.0.0.0" || numeric == "::")
    {
        uri.m_host = thisHostName();
    }
    else
    {
        // Without flags getnameinfo falls back to the numeric text when the address has no name,
        // so a mapped prefix can turn up here too.
        char name[1025] = {};
        getnameinfo(address, length, name, sizeof(name), nullptr, 0, 0);
        uri.m_host = withoutMappedPrefix(name);
    }
    uri.m_port = readPort(service);
    return uri;
}

URI URI::FromSockAddress(const SocketAddress& address)
{
    const addrinfo* first = address.first();
    return FromSockAddr(first->ai_addr, first->ai_addrlen, true);
}

URI URI::FromSocketLocal(int socket, bool numericHost)
{
    // Large enough for an address of either family; length goes in as the room there is and comes
    // back as the size used.
    sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return FromSockAddr(reinterpret_cast<const sockaddr*>(&address), length, numericHost);
}

// The host is left numeric, so telling who the peer is costs no name lookup.
URI URI::FromSocketPeer(int socket)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return FromSockAddr(reinterpret_cast<const sockaddr*>(&address), length, true);
}

void URI::ToSockAddress(SocketAddress& out, bool anyScheme) const
{
    if (!anyScheme && m_scheme != "tcp" && m_scheme != "udp")
        throw std::runtime_error("invalid scheme");
    addrinfo hints = {};
    // With a null host, AI_PASSIVE yields the wildcard address, fit for listening on every
    // interface; with a host given it changes nothing.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const bool wildcard = m_host.empty() || m_host == "*";
    const std::string service = std::to_string(m_port);
    addrinfo* list = nullptr;
    const int error = getaddrinfo(wildcard ? nullptr : m_host.c_str(), service.c_str(), &hints, &list);
    if (error != 0)
        throw std::runtime_error("Error resolving hostname " + (wildcard ? std::string() : m_host) + ": " +
                                 gai_strerror(error));
    // Reached only on success: after a throw, out still holds what it held before.
    out.reset(list);
}

// Only the host changes, and a throw from the resolution leaves it as it was. An IPv4-mapped
// result is stored as plain IPv4.
void URI::ResolveToIp()
{
    SocketAddress address;
    ToSockAddress(address, true);
    m_host = FromSockAddress(address).m_host;
}

URI URI::ResolveToIp() const
{
    URI copy(*this);
    copy.ResolveToIp();
    return copy;
}

std::ostream& URI::PrintAuthority(std::ostream& stream) const
{
    if (!m_userInfo.empty())
        stream << m_userInfo << '@';
    // A colon in the host marks an IPv6 address, whose brackets FromString took off; without them
    // the port could not be told apart.
    if (m_host.find(':') != std::string::npos)
        stream << '[' << m_host << ']';
    else
        stream << m_host;
    if (m_port != 0)
        stream << ':' << m_port;
    return stream;
}

std::ostream& URI::Print(std::ostream& stream) const
{
    stream << m_scheme << "://";
    PrintAuthority(stream) << m_path;
    if (!m_query.empty())
        stream << '?' << m_query;
    return stream;
}

std::string URI::getAuthority() const
{
    std::ostringstream text;
    PrintAuthority(text);
    return text.str();
}

std::string URI::ToString() const
{
    std::ostringstream text;
    Print(text);
    return text.str();
}

// getAuthority builds its text anew at each call, so it runs only once query and path are equal.
bool URI::operator==(const URI& other) const
{
    return m_query == other.m_query && m_path == other.m_path && getAuthority() == other.getAuthority() &&
           m_scheme == other.m_scheme;
}

// Uses the same four parts as operator==, so two URIs of which neither is less are equal. Ports
// sort as text within the authority: "h:10" comes before "h:9".
bool URI::operator<(const URI& other) const
{
    return std::make_tuple(m_scheme, getAuthority(), m_path, m_query) <
           std::make_tuple(other.m_scheme, other.getAuthority(), other.m_path, other.m_query);
}

} // namespace zerbsvc
