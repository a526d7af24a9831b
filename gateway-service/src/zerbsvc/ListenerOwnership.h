// Whether the program the gateway started is the one listening on the port it was given.
#pragma once

#include <cstdint>

namespace Common {
class ChildProcess;
}

namespace zerbsvc {

// Asks the kernel for the listeners on the port (TcpListenerTable) and reads the child's
// descriptors in /proc; any thread.
class ListenerOwnership
{
public:
    // True when at least one listening TCP socket on port is reached by a connection to
    // 127.0.0.1, and every such socket is open in child (one of its descriptors). False otherwise,
    // also when child has ended meanwhile. Throws std::runtime_error when the kernel cannot be
    // asked for the listeners.
    static bool ownsLoopbackListeners(const Common::ChildProcess& child, uint16_t port);
};

} // namespace zerbsvc
