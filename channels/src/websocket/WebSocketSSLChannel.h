// The client end of a WebSocket connection over TLS on a socket that the channel owns.
#pragma once

#include "websocket/WebSocketChannel.h"

#include <openssl/types.h>

#include <cstddef>

namespace websocket {

// A WebSocketChannel whose bytes pass through an OpenSSL connection whose client handshake is
// complete (the "wss" transport runs it, over ssl::SocketBIO, before it creates the channel).
// Accepts "wss" URIs; its local URI has the scheme "wss". Every OpenSSL call runs under the
// channel lock, so send from any thread and the reactor's reads never meet inside OpenSSL.
class WebSocketSSLChannel final : public WebSocketChannel
{
public:
    // Takes over the socket, the SSL object and, when not null, the context (freed by close or
    // with the channel).
    WebSocketSSLChannel(socketio::socket_t socket, SSL* ssl, SSL_CTX* context, const socketio::socket_options& options);
    ~WebSocketSSLChannel() override;

protected:
    const char* scheme() const override { return "wss"; }
    size_t readFromSocket(char* buffer, size_t capacity, Outcome& outcome) override REQUIRES(channelLock());
    bool flushWriteToSocket() override REQUIRES(channelLock());
    const char* overflowText() const override { return "WebSocketSSLChannel::onWebSocketWrite: Buffer overflow"; }
    bool transportHoldsInput() const override REQUIRES(channelLock());
    // Sends the close notification while the socket is open and frees the SSL object and context.
    void releaseTransport() override REQUIRES(channelLock());

private:
    SSL* m_ssl GUARDED_BY(channelLock());
    SSL_CTX* m_sslContext GUARDED_BY(channelLock());
    // The piece of the output ring that the last SSL_write asked to be offered again, unchanged.
    const char* m_wantWritePos GUARDED_BY(channelLock());
    size_t m_wantWriteCount GUARDED_BY(channelLock());
};

} // namespace websocket
