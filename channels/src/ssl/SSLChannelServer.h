// A listening TCP socket that turns every accepted connection into a TLS channel whose handshake
// runs on the reactor.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelServer.h"
#include "net/URI.h"
#include "socketio/SelectEventSubscriberBase.h"
#include "socketio/socket_options.h"
#include "tools/SSLContext.h"

#include <string>

namespace ssl {

class SSLTransportProtocol;

// Owns the listening socket (non-blocking, so an accept never blocks the reactor) and closes it
// exactly once; keeps the transport that made it and the TLS context whose SSL_CTX makes every
// accepted connection's SSL object. Accepts one connection per read event on the reactor thread,
// asks the acceptor for its handler there (the acceptor must not block) and registers the new
// ssl::SSLChannel, which then runs the server side of the handshake. Never swept as dead.
//
// Whatever fails while a connection is taken on (the context's deferred set-up, the acceptor, a
// full reactor) is logged at ERROR on "trellon.ssl.SSLChannelServer"; that connection's SSL object
// is freed and its socket closed, and the server keeps listening. Accepted channels live on
// independently of the server. Logs on "trellon.ssl.SSLChannelServer".
class SSLChannelServer final : public net::IChannelServer, public socketio::SelectEventSubscriberBase
{
public:
    // Takes the listening socket and the context, references transport and acceptor, copies the
    // options for accepted sockets. The local URI has the scheme "ssl" and names (loopback reads
    // "localhost"), with the port the socket is bound to.
    SSLChannelServer(socketio::socket_t socket, SSLTransportProtocol* transport, tools::SSLContext&& context,
                     net::IChannelAcceptor* acceptor, const socketio::socket_options& options);
    ~SSLChannelServer() override;

    // net::IChannelServer. close leaves the reactor and closes the listening socket; any thread,
    // any number of times.
    const char* getLocalURI() const override;
    void close() override;

    // socketio::ISelectEventSubscriber (the rest is SelectEventSubscriberBase's). Reactor thread.
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    void onDropped() override;

private:
    void onAccept(socketio::socket_t socket, const net::URI& peer);

    const Common::SmartPtr<SSLTransportProtocol> m_transport;
    // Reactor thread only once registered (its deferred set-up runs there).
    tools::SSLContext m_context;
    const Common::SmartPtr<net::IChannelAcceptor> m_acceptor;
    const socketio::socket_options m_options;
    const std::string m_localURI;
};

} // namespace ssl
