// The value type that names every end point: scheme://[userinfo@]host[:port][path][?query].
#pragma once

#include "trellon_export.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

struct addrinfo;
struct sockaddr;

namespace net {

// Fields are kept as written: no case folding, no unescaping, no default ports. getPort 0 means
// "none" or a written ":0" (let the system choose); hasPort tells the two apart. An IPv6 host is stored without
// brackets and printed with them. A value type: copies are independent, and one object is not changed by two threads at
// once.
class TRELLON_EXPORT URI
{
public:
    // The address list that ToSockAddress fills; the record frees it when it goes.
    struct TRELLON_EXPORT SocketAddress
    {
        SocketAddress();
        ~SocketAddress();
        SocketAddress(const SocketAddress&) = delete;
        SocketAddress& operator=(const SocketAddress&) = delete;

        addrinfo* list; // in the resolver's order; null when empty
    };

    URI();
    URI(const URI& other);
    URI& operator=(const URI& other);
    // A URI moved from is only destroyed or assigned to.
    URI(URI&& other) noexcept;
    URI& operator=(URI&& other) noexcept;
    ~URI();

    // Throws net::InternalException "unable to find scheme" when the text has no "://". Nothing
    // else is checked: the port is read as strtol reads it and cut to its low 16 bits.
    static URI FromString(const std::string& text);
    // The URI of a socket address. numericHost false names loopback "localhost", the wildcard
    // this machine's name and other addresses by reverse lookup; true keeps the numeric text.
    static URI FromSockAddr(sockaddr* address, size_t length, bool numericHost, const char* scheme);
    // FromSockAddr of the first address of the list, numerically.
    static URI FromSockAddress(const SocketAddress& address, const char* scheme);

    std::string getScheme() const;
    std::string getUserInfo() const;
    std::string getHost() const;
    uint16_t getPort() const;
    // True when the port is not 0, or FromString read a port part, ":0" included. setPort(0) clears it.
    bool hasPort() const;
    std::string getPath() const;
    std::string getQuery() const;
    // The path, then "?" and the query when there is one: what a request line names
    // ("/model?token=x").
    std::string getPathAndQuery() const;
    void setScheme(const std::string& scheme);
    void setUserInfo(const std::string& userInfo);
    void setHost(const std::string& host);
    void setPort(const uint16_t& port);
    void setPath(const std::string& path);
    void setQuery(const std::string& query);

    std::ostream& Print(std::ostream& out) const;
    std::string ToString() const;
    // ToString under another scheme.
    std::string ToStringAs(const std::string& scheme) const;
    // The text for logs and error messages: ToString with the password of the user info masked.
    std::string ToMaskedString() const;
    // [userinfo@]host[:port] as printed.
    std::string getAuthority() const;

    bool operator==(const URI& other) const;
    bool operator!=(const URI& other) const;
    bool operator<(const URI& other) const;

    // Resolves host and port for a TCP stream socket (host "" or "*": the wildcard addresses).
    // anyScheme false accepts only "tcp" and "udp". Throws net::InternalException on failure.
    void ToSockAddress(SocketAddress& address, bool anyScheme) const;
    // One numeric-host URI per resolved address, with this scheme and port, without user info,
    // path and query.
    std::vector<URI> resolveToIPAddresses() const;

private:
    struct TRELLON_NO_EXPORT Impl;
    std::unique_ptr<Impl> m_impl; // never null
};

} // namespace net
