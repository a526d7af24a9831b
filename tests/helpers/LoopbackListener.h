// What the programs that stand in for a model host in the gateway's tests share: listening where
// the gateway told them to, and reading and answering the gateway's handshake.
#pragma once

#include <chrono>

namespace helpers {

using Clock = std::chrono::steady_clock;

// The answer a model host gives the gateway's handshake: "result" with the binary encoding.
inline constexpr char kBinaryAnswer[] = "{\"result\":{\"encoding\":\"binary\"},\"zerb\":\"1.5\"}";

// A listening socket (close-on-exec) on 127.0.0.1:port, bound with SO_REUSEADDR, as every program a
// gateway starts must bind: the gateway holds the port bound until the program listens. -1 when it
// cannot be made.
int listenOnLoopback(int port);

// Whether fd becomes readable before end (or has ended).
bool readable(int fd, Clock::time_point end);

// The first connection accepted on listener that sends a whole JSON object (the gateway's handshake
// request), read up to its end; those that end before (the gateway's probes) are closed. -1 when
// none came before end.
int acceptAsking(int listener, Clock::time_point end);

} // namespace helpers
