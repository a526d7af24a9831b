// The "ws" transport: WebSocket client channels over TCP sockets they own.
#pragma once

#include "net/ITransportProtocol.h"
#include "socketio/socket_options.h"

#include <cstdint>

namespace websocket {

// The port of a "ws" URI that names none.
constexpr uint16_t g_DefaultWebSocketPort = 80;

// Stateless apart from its own copy of the socket options; any thread, several at once.
// openChannel reads "EnableProxy" (default "true": connect through the proxies the lookup names,
// then directly).
class WebSocketTransportProtocol : public net::ITransportProtocol
{
public:
    explicit WebSocketTransportProtocol(const socketio::socket_options& options);

    const char* getName() const override;
    // Connects in the caller's thread, runs the opening handshake there (at most 5 s), then sets the
    // handler and registers the channel (a websocket::WebSocketChannel). Throws
    // websocket::InternalException for a failed connect or handshake, net::InternalException for
    // a URI that does not parse; nothing of the attempt is left open.
    Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                const char* options) override;
    // The WebSocket channel server is not available yet: throws websocket::InternalException.
    Common::SmartPtr<net::IChannelServer> startChannelServer(net::IReactor* reactor, const char* uri,
                                                             net::IChannelAcceptor* acceptor, const char* options) override;

private:
    const socketio::socket_options m_options;
};

} // namespace websocket
