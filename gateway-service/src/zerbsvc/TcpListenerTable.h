// The listening sockets that the kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6) list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zerbsvc {

// Plain functions over text; any thread.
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

    // The sockets in state LISTEN of one table's text (its heading line first). A line that does
    // not have the table's form throws std::runtime_error: a listener that could not be read must
    // not pass unseen.
    static std::vector<Listener> parse(const std::string& text, bool v6);

    // The inodes of the listeners on port that a connection to 127.0.0.1 reaches: local address
    // 127.0.0.1 or 0.0.0.0, or over IPv6 ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0.
    static std::vector<uint64_t> reachedFromLoopback(const std::vector<Listener>& listeners, uint16_t port);

    // Both tables of this machine read and parsed; a table that does not exist (no IPv6) is empty.
    // Throws std::runtime_error when one exists but cannot be read or parsed.
    static std::vector<Listener> readSystemTables();
};

} // namespace zerbsvc
