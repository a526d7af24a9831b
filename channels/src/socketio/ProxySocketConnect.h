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
// throws (then without a direct attempt). When proxies answered with a status that refused the
// tunnel, a failed direct connection's InternalException text ends with what they answered:
// "while connecting to <target> (proxy '<description>' answered 403 Forbidden; ...)", the
// descriptions masked.
socket_t SocketConnectAttemptProxy(const net::URI& target, socket_options& options);

// A blocking socket connected to the proxy and tunnelled by it to target's host and port. Throws
// socketio::InternalException "ProxySocketConnect: unable to initialize connection to proxy" when
// the proxy refuses, or what failed on the way (connect, send, receive, response parser); the
// socket is closed on every failure.
socket_t ProxySocketConnect(const net::URI& target, const Pathwick::IProxy& proxy, socket_options& options);

// Sends the request in one send and receives until the response's status line and headers are
// complete, taking off the socket only the header's bytes: what the proxy sends after the header
// (the first bytes of the tunnel) stays in the socket for whoever reads it next. The status line
// is checked first (see ProxyResponseReader). Throws std::runtime_error when the send is short,
// when the proxy ends the connection first, when the whole header has not arrived 30 s after the
// send ("timeout while receiving proxy-handshake data"), when the status line is invalid or the
// header too long, and what the parser throws. A body that the response announces stays in the
// socket as well: whoever goes on over the same socket after an answer other than 200 reads it
// first. REQUIRES: response is fresh.
void NegotiateConnectThroughProxy(socket_t socket, const websocketpp::http::parser::request& request,
                                  websocketpp::http::parser::response& response);

#ifdef VELMO_UNIT_TESTS
// Replaces the 30 s that a proxy has to answer, for exchanges that start afterwards; 0 or less
// restores it. Tests set it before they connect and restore it in their tear-down.
void setProxyExchangeTimeoutForTesting(int milliseconds);
#endif

} // namespace socketio
