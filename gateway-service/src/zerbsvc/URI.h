// The gateway's own small URI value: scheme://[userinfo@]host[:port][/path][?query].
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <sys/socket.h>

struct addrinfo;

namespace zerbsvc {

// A plain value; one object is not safe for concurrent use without outside locking.
class URI
{
public:
    // The addresses name resolution gave, first entry first; frees them when it goes.
    class SocketAddress
    {
    public:
        SocketAddress() = default;
        ~SocketAddress();
        SocketAddress(const SocketAddress&) = delete;
        SocketAddress& operator=(const SocketAddress&) = delete;

        // Null while nothing was resolved. Owned by this object.
        const addrinfo* first() const { return m_list; }
        // Frees what is held and takes list over.
        void reset(addrinfo* list = nullptr);

    private:
        addrinfo* m_list = nullptr;
    };

    URI() = default;

    // Throws std::runtime_error "unable to find scheme" when text holds no "://"; nothing else is
    // validated. The port is read as strtol reads it, modulo 65536.
    static URI FromString(const std::string& text);
    // Scheme "tcp". With numericHost off, loopback addresses become "localhost" and the wildcard
    // this machine's name. Never throws.
    static URI FromSockAddr(const sockaddr* address, socklen_t length, bool numericHost);
    // REQUIRES: address holds at least one entry.
    static URI FromSockAddress(const SocketAddress& address);
    static URI FromSocketLocal(int socket, bool numericHost);
    static URI FromSocketPeer(int socket);

    // Resolves host and port into out (passive, stream, TCP). Throws std::runtime_error "invalid
    // scheme" for a scheme other than tcp or udp unless anyScheme, and "Error resolving hostname
    // <host>: <resolver text>" when resolution fails.
    void ToSockAddress(SocketAddress& out, bool anyScheme) const;
    // Replaces the host by the numeric text of its first address.
    void ResolveToIp();
    URI ResolveToIp() const;

    std::string getScheme() const { return m_scheme; }
    std::string getUserInfo() const { return m_userInfo; }
    // Without brackets for an IPv6 address.
    std::string getHost() const { return m_host; }
    // 0 means none.
    uint16_t getPort() const { return m_port; }
    // With its leading "/".
    std::string getPath() const { return m_path; }
    // Without the "?".
    std::string getQuery() const { return m_query; }

    void setScheme(const std::string& scheme) { m_scheme = scheme; }
    void setUserInfo(const std::string& userInfo) { m_userInfo = userInfo; }
    void setHost(const std::string& host) { m_host = host; }
    void setPort(const uint16_t& port) { m_port = port; }
    void setPath(const std::string& path) { m_path = path; }
    void setQuery(const std::string& query) { m_query = query; }

    std::ostream& PrintAuthority(std::ostream& stream) const;
    std::ostream& Print(std::ostream& stream) const;
    std::string getAuthority() const;
    std::string ToString() const;

    // Compare scheme, authority text, path and query byte by byte (so port 0 equals no port).
    bool operator==(const URI& other) const;
    bool operator!=(const URI& other) const { return !(*this == other); }
    bool operator<(const URI& other) const;

private:
    std::string m_scheme;
    std::string m_userInfo;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_path;
    std::string m_query;
};

} // namespace zerbsvc
