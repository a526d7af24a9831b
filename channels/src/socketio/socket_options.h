// The working copy of net::SocketOptions that every transport keeps and applies.
#pragma once

#include "net/SocketOptions.h"
#include "socketio/SocketHandle.h"

namespace socketio {

// No fields of its own. Each apply step throws socketio::SocketException named after the failed
// call ("setsockopt[SO_LINGER]", ...); the caller closes the socket.
class socket_options : public net::SocketOptions
{
public:
    socket_options();
    explicit socket_options(const net::SocketOptions& options);

    // Connecting sockets: linger (when on), keep-alive, no-delay, buffer sizes.
    void applyConnect(socket_t socket) const;
    // Listening sockets: IPv6-only (IPv6 sockets only), reuse-address, and what an accepted socket
    // inherits from its listening socket, so that an accept costs no system call for it: linger
    // (when on), keep-alive (when on), no-delay, buffer sizes.
    void applyListen(socket_t socket) const;
};

// Switches off the linger to a reset that socket may hold (set or inherited), so that its close
// sends what is left and then the end of the stream, not a reset. Errors are ignored: the close
// still comes, only as a reset.
void closeWithoutReset(socket_t socket);

} // namespace socketio
