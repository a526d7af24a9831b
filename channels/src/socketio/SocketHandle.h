// Ownership of one socket descriptor.
#pragma once

#include <atomic>
#include <cstdint>

namespace socketio {

// A socket descriptor; -1 means that there is no socket.
using socket_t = int32_t;

// Closes its descriptor exactly once: whichever of close() and the destructor comes first, from
// whichever thread, and however they race. Thread-safe.
class SocketHandle
{
public:
    explicit SocketHandle(socket_t socket = -1) : m_socket(socket) {}
    ~SocketHandle() { close(); }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    // Takes other's descriptor (closing its own first, on assignment). Not while another thread
    // uses either handle.
    SocketHandle(SocketHandle&& other) noexcept : m_socket(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept
    {
        if (this != &other)
        {
            close();
            m_socket = other.release();
        }
        return *this;
    }

    // The descriptor, or -1 once closed or released.
    socket_t get() const { return m_socket.load(); }
    // Closes the descriptor unless another caller already did; afterwards get() is -1.
    void close();
    // Gives the descriptor to the caller without closing it.
    socket_t release() { return m_socket.exchange(-1); }

private:
    std::atomic<socket_t> m_socket;
};

} // namespace socketio
