// A listening TCP socket that turns every accepted connection into a TLS channel whose handshake
// runs on the reactor.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/URI.h"
#include "socketio/SelectChannelServerBase.h"
#include "tools/SSLContext.h"

namespace ssl {

class SSLTransportProtocol;

// Keeps the transport that made it and the TLS context whose SSL_CTX makes every accepted
// connection's SSL object. Accepts connections on the reactor thread, hands them over client by
// client in turn (socketio::SelectChannelServerBase), asks the acceptor for its handler there (the acceptor must
// not block) and registers the new ssl::SSLChannel, which then runs the server side of the
// handshake within the transport's bound.
//
// Whatever fails while a connection is taken on (the context's deferred set-up, the acceptor, a
// full reactor) is logged at ERROR on "trellon.ssl.SSLChannelServer"; that connection's SSL object
// is freed and its socket closed, and the server keeps listening. Accepted channels live on
// independently of the server. Logs on "trellon.ssl.SSLChannelServer".
class SSLChannelServer final : public socketio::SelectChannelServerBase
{
public:
    // Takes the listening socket (its options are its accepted sockets': socket_options::applyListen)
    // and the context, references transport and acceptor. The local URI has the scheme "ssl" and names (loopback reads
    // "localhost"), with the port the socket is bound to.
    SSLChannelServer(socketio::socket_t socket, SSLTransportProtocol* transport, tools::SSLContext&& context,
                     net::IChannelAcceptor* acceptor, int handshakeTimeoutMs);
    ~SSLChannelServer() override;

    // net::IChannelServer: leaves the reactor and closes the listening socket; any thread, any
    // number of times.
    void close() override;

private:
    void onAccept(socketio::socket_t socket, const net::URI& peer) override;

    const Common::SmartPtr<SSLTransportProtocol> m_transport;
    // Reactor thread only once registered (its deferred set-up runs there).
    tools::SSLContext m_context;
    const int m_handshakeTimeoutMs;
};

} // namespace ssl
