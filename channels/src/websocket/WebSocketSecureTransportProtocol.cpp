/*
 * Opens WebSocket client channels over TLS in a fixed order: connect a socket, build the TLS
 * context and SSL object, run the TLS handshake, check the peer's name, then hand socket and SSL
 * object to a channel that runs the WebSocket handshake. Local owners hold both until that
 * handover, so a throw at an earlier step releases them. The small overrides supply the port,
 * logger and inner transport with which the base class opens layered channels and starts servers.
 */
#include "websocket/WebSocketSecureTransportProtocol.h"

#include "Common/Logging.h"
#include "net/Redaction.h"
#include "net/URI.h"
#include "socketio/SelectReactor.h"
#include "socketio/SocketHandle.h"
#include "ssl/ClientHandshake.h"
#include "ssl/SSLTransportProtocol.h"
#include "ssl/SocketBIO.h"
#include "tools/ParsedOptions.h"
#include "tools/SSLContext.h"
#include "tools/SSLException.h"
#include "websocket/InternalException.h"
#include "websocket/WSChannel.h"
#include "websocket/WebSocketSSLChannel.h"

#include <log4cxx/logger.h>
#include <openssl/ssl.h>

#include <memory>

namespace websocket {

namespace {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.WebSocketSecureTransportProtocol")

struct SSLFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

} // namespace

WebSocketSecureTransportProtocol::WebSocketSecureTransportProtocol(const socketio::socket_options& options)
    : WebSocketTransportProtocol(options)
{
}

const char* WebSocketSecureTransportProtocol::getName() const
{
    return "wss";
}

uint16_t WebSocketSecureTransportProtocol::defaultPort() const
{
    return g_DefaultWebSocketSecurePort;
}

const log4cxx::LoggerPtr& WebSocketSecureTransportProtocol::transportLogger() const
{
    return logger();
}

Common::SmartPtr<net::ITransportProtocol> WebSocketSecureTransportProtocol::innerTransport() const
{
    return Common::SmartPtr<net::ITransportProtocol>(
        new ssl::SSLTransportProtocol(socketOptions(), WSChannel::kHandshakeTimeoutMilliseconds));
}

Common::SmartPtr<net::IChannel> WebSocketSecureTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                              net::IChannelHandler* handler,
                                                                              const char* options)
{
    socketio::SelectReactor* selectReactor = nullptr;
    const net::URI target = beginOpen(logger(), reactor, uri, options, g_DefaultWebSocketSecurePort, selectReactor);

    tools::ParsedOptions parsed;
    parsed.parse(options);
    // Connect failures leave here as thrown; unlike the base class's openChannel, nothing wraps
    // them in InternalException.
    socketio::SocketHandle socket(connect(target, parsed, logger()));

    tools::SSLContext context(parsed);
    context.setup(true);
    // Declared after the socket and the context, so it is destroyed before them when a later step
    // throws.
    std::unique_ptr<SSL, SSLFree> ssl(SSL_new(context.getHandle()));
    if (!ssl)
        throw tools::SSLException(0, "openssl", true);
    ssl::SocketBIO::attach(ssl.get(), socket.get());

    const std::string host = target.getHost();
    const bool validateName = parsed.isFlagSet("ValidateServerName", "true");
    // Has to precede the handshake, because the server name travels in the client's first TLS
    // message.
    tools::SSLContext::expectServerName(ssl.get(), host, validateName);

    // A failed handshake is reported as text, and an empty string means success. The text becomes
    // an exception message, so the URI goes in masked.
    const std::string failure = ssl::ClientHandshake::run(ssl.get(), socket.get(), net::maskUriSecrets(uri),
                                                          WebSocketChannel::kHandshakeTimeoutMilliseconds);
    if (!failure.empty())
        throw InternalException(failure, true);
    // The peer's certificate is there only after the handshake; checking it before the channel
    // exists means that no WebSocket request goes to a peer that fails.
    if (validateName)
        tools::SSLContext::validateCertificates(ssl.get(), host.c_str());

    // From here on the channel owns the socket and the SSL object; the context's SSL_CTX lives on
    // through the SSL object's own reference.
    const Common::SmartPtr<WebSocketChannel> channel(
        new WebSocketSSLChannel(socket.release(), ssl.release(), nullptr, socketOptions()));
    return finishOpen(channel, selectReactor, uri, handler);
}

} // namespace websocket
