// Connecting a client socket through the HTTP proxies that serve its target.
//
// Everything here blocks the calling thread (name resolution, connects, the proxy exchange), keeps
// no state and may run on any thread. Logs on "trellon.socketio.ProxySocketConnect"; proxy
// descriptions and URIs appear in log lines and error texts with their passwords masked.
#pragma once

#include "net/URI.h"
#include "socketio/SocketHandle.h"
#include "socketio/socket_options.h"

namespace Pathwick {
class IProxy;
} // namespace Pathwick

namespace websocketpp {
namespace http {
namespace parser {
class request;
class response;
} // namespace parser
} // namespace http
} // namespace websocketpp

namespace socketio {

// A connected blocking socket to target: through the first proxy that the proxy lookup names for
// it and that opens a CONNECT tunnel, else directly. A failing proxy is logged and skipped; throws
// what the direct connection throws (see SocketConnect), or what creating the lookup or looking up
// throws (then without a direct attempt).
socket_t SocketConnectAttemptProxy(const net::URI& target, socket_options& options);

// A blocking socket connected to the proxy and tunnelled by it to target's host and port. Throws
// socketio::InternalException "ProxySocketConnect: unable to initialize connection to proxy" when
// the proxy refuses, or what failed on the way (connect, send, receive, response parser); the
// socket is closed on every failure.
socket_t ProxySocketConnect(const net::URI& target, const Pathwick::IProxy& proxy, socket_options& options);

// Sends the request in one send and receives until the response's status line and headers are
// complete; bytes after them stay with the parser. Throws std::runtime_error when the send is
// short or the proxy ends the connection first, and what the parser throws. No time-out of its own.
void NegotiateConnectThroughProxy(socket_t socket, const websocketpp::http::parser::request& request,
                                  websocketpp::http::parser::response& response);

} // namespace socketio
