// The socket settings that a user of the channel library chooses for every channel it opens.
#pragma once

#include "trellon_export.h"

#include <cstdint>

namespace net {

// A plain record, passed by value to the channel factory, which gives each transport its own copy.
struct TRELLON_EXPORT SocketOptions
{
    // linger on, keep-alive on, buffers 0 (the system sizes them), no-delay on, reuse-address on,
    // IPv6-only off, backlog SOMAXCONN (a burst of connects must not wait for SYN retries).
    SocketOptions();

    // Connecting and accepted sockets: SO_LINGER on with time 0, so a close resets the connection.
    bool linger;
    // Connecting and accepted sockets: SO_KEEPALIVE.
    bool keepAlive;
    // Both sides, in bytes; 0 keeps the system default. Transports that keep buffers of their own
    // in user space (WebSocket) size them by these too, with kOwnBufferSize where they are 0.
    int32_t receiveBufferSize;
    int32_t sendBufferSize;
    static constexpr int32_t kOwnBufferSize = 262144;
    // Both sides: TCP_NODELAY.
    bool tcpNoDelay;
    // Listening sockets: SO_REUSEADDR.
    bool reuseAddress;
    // Listening sockets: IPV6_V6ONLY, and the IPv6 address is preferred; connecting sockets try
    // IPv6 addresses first.
    bool ipv6Only;
    // Listen queue length.
    int32_t backlog;
};

} // namespace net
