// Blocking socket set-up under every transport: connect, listen, accept, and end point names.
//
// Every function here keeps no state and may run on any thread. Every descriptor they create is
// opened close-on-exec (started programs never inherit it) and is closed on every failure path; a
// returned descriptor belongs to the caller and is in blocking mode.
#pragma once

#include "net/URI.h"
#include "socketio/SocketHandle.h"
#include "socketio/socket_options.h"

#include <chrono>

namespace socketio {

// Connects to the first address of target that accepts: IPv4 addresses first, IPv6 first with
// ipv6Only; blocks for as long as the system's connect takes for each. A peer that completes the
// handshake and resets at once counts as reached: its socket is returned, already ended, and its
// first read reports the end. Throws socketio::InternalException "while connecting to <uri>" when
// none accepts, the socket options' SocketException, or the resolver's error.
socket_t SocketConnect(const net::URI& target, socket_options& options);

// Binds and listens on address (host "" or "*", or ipv6Only: the IPv6 address). Throws
// socketio::InternalException "while creating socket for", "while binding to" or "while listening
// on" <uri>, the options' SocketException, or the resolver's error.
socket_t SocketListen(const net::URI& address, const socket_options& options);

// Accepts one connection on listener, non-blocking; it has the options of listener, which
// SocketListen gave it (socket_options::applyListen). peer receives its address (numeric host,
// scheme "tcp"). -1 when accept fails, with errno telling why and peer unchanged.
socket_t SocketAccept(socket_t listener, net::URI& peer);

// The URI of the socket's local address; numericHost false names it as a listening server shows
// itself ("localhost", this machine's name). Scheme only when the address cannot be read.
net::URI FromSocketLocal(socket_t socket, bool numericHost, const char* scheme);
// The URI of the peer's address, numeric host; scheme only when the address cannot be read.
net::URI FromSocketPeer(socket_t socket, const char* scheme);

// Switches the socket to non-blocking mode (FIONBIO).
void SetNonBlocking(socket_t socket);

// The time-out of a poll that is to wait until deadline: whole milliseconds rounded up, so that a
// wait that ends by its time-out never ends before the deadline; 0 once the deadline has come.
int PollTimeoutUntil(std::chrono::steady_clock::time_point deadline);

} // namespace socketio
