// The listening TCP sockets of this machine (its network namespace) on one port, as the kernel's
// socket diagnostics tell them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zerbsvc {

// Plain functions; any thread.
class TcpListenerTable
{
public:
    struct Listener
    {
        // The local address in network byte order: 4 bytes used for IPv4, 16 for IPv6.
        std::array<uint8_t, 16> address{};
        bool v6 = false;
        uint16_t port = 0;
        uint64_t inode = 0;
    };

    // The sockets in state LISTEN whose local port is port, IPv4 and IPv6: one sock_diag dump
    // request per family over a netlink socket, which the kernel answers with those listeners
    // only, so the cost does not grow with the connections or the other ports' listeners. A
    // system without IPv6 has no IPv6 listeners. Throws std::runtime_error when the kernel cannot
    // be asked or answers with an error or a message of an unexpected form: a listener that could
    // not be read must not pass unseen.
    static std::vector<Listener> listenersOn(uint16_t port);

    // The inodes of the listeners on port that a connection to 127.0.0.1 reaches: local address
    // 127.0.0.1 or 0.0.0.0, or over IPv6 ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0.
    static std::vector<uint64_t> reachedFromLoopback(const std::vector<Listener>& listeners, uint16_t port);
};

} // namespace zerbsvc
