// What the programs that stand in for a model host in the gateway's tests share: listening where
// the gateway told them to.
#pragma once

namespace helpers {

// A listening socket (close-on-exec) on 127.0.0.1:port, bound with SO_REUSEADDR, as every program a
// gateway starts must bind: the gateway holds the port bound until the program listens. -1 when it
// cannot be made.
int listenOnLoopback(int port);

} // namespace helpers
