// The "ssl" transport: TLS over TCP channels and channel servers.
#pragma once

#include "net/ITransportProtocol.h"
#include "socketio/socket_options.h"

namespace ssl {

// Stateless apart from its own copy of the socket options; any thread, several at once. Each call
// makes OpenSSL ready once per process (tools::OpenSSLLibrary) and never cleans it up, so other
// transports and channels are never cut off.
//
// openChannel blocks its caller through the connect, the TLS handshake (at most 5 s: "timeout while
// waiting for TLS handshake to complete with '<uri>'") and the name check,
// then registers the finished channel with the (select) reactor. It reads "EnableProxy" (connect
// through proxies when exactly "true"; default "false") and "ValidateServerName" (the server's
// certificate must name the URI's host when exactly "true", the default); every other key goes to
// the TLS context. A host name is also sent as server name indication. Failures throw:
// ssl::InternalException "SSL_connect:..." for the handshake, the exceptions of the connect, of
// tools::SSLContext and of the reactor otherwise; the socket and the SSL object are then released.
//
// startChannelServer listens (a URI without a port lets the system choose), sets a TLS context up
// from the options and registers an ssl::SSLChannelServer, which keeps this transport alive. The
// server side of a handshake has the transport's bound (none by default: only the reactor's
// dead-socket sweep ends a silent one).
//
// Each call logs its arguments at INFO, option strings and URIs with their secrets masked.
class SSLTransportProtocol : public net::ITransportProtocol
{
public:
    // serverHandshakeTimeoutMs: the bound of an accepted connection's handshake; 0: none.
    explicit SSLTransportProtocol(const socketio::socket_options& options, int serverHandshakeTimeoutMs = 0);

    const char* getName() const override;
    Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                const char* options) override;
    Common::SmartPtr<net::IChannelServer> startChannelServer(net::IReactor* reactor, const char* uri,
                                                             net::IChannelAcceptor* acceptor,
                                                             const char* options) override;

private:
    const socketio::socket_options m_options;
    const int m_serverHandshakeTimeoutMs;
};

} // namespace ssl
