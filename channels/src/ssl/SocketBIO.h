// The OpenSSL I/O layer under every TLS connection: a socket that never raises SIGPIPE.
#pragma once

#include "socketio/SocketHandle.h"

#include <openssl/types.h>

namespace ssl {

// OpenSSL's own socket layer writes with write(), so a peer that has reset the connection raises
// SIGPIPE, whose default action ends the process. This layer reads with recv and writes with send
// and MSG_NOSIGNAL instead; otherwise it behaves as OpenSSL's socket layer: would-block and
// interrupted calls ask to be retried, and the end of the stream is reported as such.
class SocketBIO
{
public:
    // Makes ssl read and write socket through this layer, replacing what it used before. The layer
    // never closes the socket: its owner does. Throws tools::SSLException when OpenSSL lacks memory.
    static void attach(SSL* ssl, socketio::socket_t socket);
};

} // namespace ssl
