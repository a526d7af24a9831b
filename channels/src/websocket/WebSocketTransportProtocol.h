// The "ws" transport: WebSocket client channels over TCP sockets they own.
#pragma once

#include "net/ITransportProtocol.h"
#include "socketio/socket_options.h"

#include <log4cxx/logger.h>

#include <cstdint>

namespace net {
class URI;
}

namespace socketio {
class SelectReactor;
}

namespace tools {
class ParsedOptions;
}

namespace websocket {

class WebSocketChannel;
class WSChannel;

// The port of a "ws" URI that names none.
constexpr uint16_t g_DefaultWebSocketPort = 80;

// Stateless apart from its own copy of the socket options; any thread, several at once.
// openChannel reads "EnableProxy" (default "true": connect through the proxies the lookup names,
// then directly). openChannel2 and startChannelServer carry WebSocket over a channel and a channel
// server of an inner transport made for the call: "tcp" here, "ssl" for "wss".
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
    // Listens through the inner transport on the URI with the scheme "http" ("https" for "wss")
    // and the default port where it names none, and returns a websocket::WebSocketChannelServer
    // that offers every connection, as a websocket::WSChannel, to acceptor. Throws what the inner
    // transport throws.
    Common::SmartPtr<net::IChannelServer> startChannelServer(net::IReactor* reactor, const char* uri,
                                                             net::IChannelAcceptor* acceptor,
                                                             const char* options) override;
    // The second client road: an inner channel (options rewritten in key order, "EnableProxy=true"
    // added unless given) carrying a websocket::WSChannel, whose opening handshake the caller's
    // thread waits for (at most 5 s). Throws websocket::InternalException for a failed connect or
    // handshake (the inner channel is closed then), net::InternalException for a URI that does
    // not parse.
    Common::SmartPtr<net::IChannel> openChannel2(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                 const char* options);

    // The URI a server listens on: scheme "http" ("https" when secure), defaultPort when uri names
    // no port; a written ":0" stays 0 (the system chooses).
    static net::URI serverURI(const char* uri, bool secure, uint16_t defaultPort);

protected:
    // The parsed URI of a client; throws websocket::InternalException "unable to connect:user info
    // is not supported in a WebSocket URI ('<uri, password masked>')" for one with user info,
    // net::InternalException for one that does not parse.
    static net::URI clientURI(const char* uri);
    // Logs the call (secrets masked), takes the select reactor behind reactor and parses the URI
    // text, with defaultPort where it names none. Throws net::InternalException for either.
    static net::URI beginOpen(const log4cxx::LoggerPtr& logger, net::IReactor* reactor, const char* uri,
                              const char* options, uint16_t defaultPort, socketio::SelectReactor*& selectReactor);
    // A blocking socket connected to target, through proxies when "EnableProxy" is "true" (the
    // default). Throws what the connect throws.
    socketio::socket_t connect(const net::URI& target, const tools::ParsedOptions& options,
                               const log4cxx::LoggerPtr& logger);
    // Runs the opening handshake, sets the handler and registers the channel; closes it and throws
    // on when one of them fails.
    static Common::SmartPtr<net::IChannel> finishOpen(const Common::SmartPtr<WebSocketChannel>& channel,
                                                      socketio::SelectReactor* reactor, const char* uri,
                                                      net::IChannelHandler* handler);
    const socketio::socket_options& socketOptions() const { return m_options; }
    // What the "wss" transport changes of the shared roads.
    virtual bool isSecure() const { return false; }
    virtual uint16_t defaultPort() const;
    virtual const log4cxx::LoggerPtr& transportLogger() const;
    // A transport of the inner kind, made for one call.
    virtual Common::SmartPtr<net::ITransportProtocol> innerTransport() const;

private:
    const socketio::socket_options m_options;
};

} // namespace websocket
