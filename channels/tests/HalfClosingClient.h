// A client of the channel tests that ends its sending in each of the ways a peer does and goes on
// reading: over plain TCP, or over TLS.
#pragma once

#include "socketio/SocketHandle.h"
#include "tools/SSLContext.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace channeltest {

// A client on a blocking loopback socket, run by the test thread itself. Plain TCP until handshake
// makes it TLS (trusting the test root); then it can end its sending with a close notification,
// with the end of the TCP stream (with or without one before it), or with a reset, and go on
// reading. Nagle's rule stays on, as a client's socket has it by default. Every read and write
// waits 10 s at most.
class HalfClosingClient
{
public:
    enum class Ending
    {
        CloseNotify,       // SSL_shutdown, the socket left open
        CloseNotifyAndFin, // SSL_shutdown, then shutdown for writing (as s_client at its input's end)
        Fin,               // shutdown for writing alone: no word of TLS
    };

    // Connects to port.
    explicit HalfClosingClient(uint16_t port);
    ~HalfClosingClient();
    HalfClosingClient(const HalfClosingClient&) = delete;
    HalfClosingClient& operator=(const HalfClosingClient&) = delete;

    // Completes the handshake in version (TLS1_2_VERSION, TLS1_3_VERSION).
    void handshake(int version);
    // Plain or TLS: one write of bytes.
    void write(const std::string& bytes);
    void endSending(Ending ending);
    void reset();
    // Up to count bytes, fewer when the stream ends first or nothing comes for 10 s.
    std::string read(size_t count);
    // What arrives until the server's end: over TLS its close notification, with " (no close
    // notification)" when the connection ended otherwise (or nothing came for 10 s).
    std::string readToEnd();
    int socket() const { return m_socket.get(); }

private:
    struct SSLFree
    {
        void operator()(SSL* ssl) const;
    };
    socketio::SocketHandle m_socket;
    tools::SSLContext m_context;
    std::unique_ptr<SSL, SSLFree> m_ssl;
};

} // namespace channeltest
