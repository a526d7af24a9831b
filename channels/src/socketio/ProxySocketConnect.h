// Connecting a client socket through the HTTP proxies that serve its target.
#pragma once

#include "net/URI.h"
#include "socketio/SocketHandle.h"
#include "socketio/socket_options.h"

namespace socketio {

// A connected blocking socket to target: through the first proxy that opens a CONNECT tunnel, else
// directly. Blocks the calling thread; throws what the direct connection throws (see SocketConnect).
// No proxy traversal exists yet: every connection is direct.
socket_t SocketConnectAttemptProxy(const net::URI& target, socket_options& options);

} // namespace socketio
