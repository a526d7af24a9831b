// The "wss" transport: WebSocket client channels over TLS on sockets they own.
#pragma once

#include "websocket/WebSocketTransportProtocol.h"

namespace websocket {

// The port of a "wss" URI that names none.
constexpr uint16_t g_DefaultWebSocketSecurePort = 443;

// As the "ws" transport, with a TLS context per openChannel built from the call's options (the
// keys of tools::SSLContext) and "ValidateServerName" (default "true"). OpenSSL is initialised
// once per process by the context and never cleaned up.
class WebSocketSecureTransportProtocol : public WebSocketTransportProtocol
{
public:
    explicit WebSocketSecureTransportProtocol(const socketio::socket_options& options);

    const char* getName() const override;
    // Connects, runs the TLS client handshake in the caller's thread (server name sent; the peer's
    // certificate and, unless "ValidateServerName" is not "true", its name checked), then the
    // WebSocket opening handshake, and registers a websocket::WebSocketSSLChannel. Each handshake
    // ends after 5 s. Throws what the connect or the context throws, websocket::InternalException
    // for a failed handshake; the socket and the TLS objects are released first.
    Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                const char* options) override;

protected:
    bool isSecure() const override { return true; }
    uint16_t defaultPort() const override;
    const log4cxx::LoggerPtr& transportLogger() const override;
    // An "ssl" transport whose servers end an accepted connection's TLS handshake after the
    // opening handshake's 5 s, counted from the accept as that handshake's own bound is.
    Common::SmartPtr<net::ITransportProtocol> innerTransport() const override;
};

} // namespace websocket
