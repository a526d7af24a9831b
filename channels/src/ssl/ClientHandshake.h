// The client side of a TLS handshake with a bound on its time.
#pragma once

#include "socketio/SocketHandle.h"

#include <openssl/types.h>

#include <string>

namespace ssl {

// Stateless; any thread.
class ClientHandshake
{
public:
    // How long a client waits for a server to complete the handshake.
    static constexpr int kTimeoutMilliseconds = 5000;

    // Runs SSL_connect on ssl over the connected socket (left non-blocking) until the handshake is
    // done or timeoutMs have passed. Returns an empty text when it is done, otherwise why not:
    // "timeout while waiting for TLS handshake to complete with '<shownURI>'", or the OpenSSL
    // failure as tools::SSLException::describeIOError gives it for "SSL_connect".
    static std::string run(SSL* ssl, socketio::socket_t socket, const std::string& shownURI,
                           int timeoutMs = kTimeoutMilliseconds);
};

} // namespace ssl
