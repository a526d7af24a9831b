// The WebSocket server: a "tcp" or "ssl" channel server whose every connection speaks WebSocket.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelServer.h"
#include "socketio/AcceptFailureLog.h"
#include "socketio/SelectReactor.h"
#include "socketio/socket_options.h"

#include <string>

namespace websocket {

// The acceptor of an inner channel server (made by the "ws"/"wss" transports): for every channel
// that server accepts it makes a server-side WSChannel, offers it to the user's acceptor (before
// the opening handshake, so its URIs are still empty), starts the handshake over the accepted
// channel and returns the layered channel as that channel's handler.
//
// The server and its inner server hold each other until close(). accept runs on the reactor
// thread (whichever thread leads the reactor's loop then; the throttle of its lines takes its own
// lock); setChannelServer before the server is handed out; close and getLocalURI on any thread.
class WebSocketChannelServer : public net::IChannelServer, private net::IChannelAcceptor
{
public:
    // References acceptor (not null) and reactor, the reactor of the inner server, which its
    // accepted channels join. secure: "wss". Only the buffer sizes of options are read.
    WebSocketChannelServer(net::IChannelAcceptor* acceptor, bool secure, const socketio::socket_options& options,
                           socketio::SelectReactor* reactor);
    ~WebSocketChannelServer() override;

    // The face the inner server is given as its acceptor.
    net::IChannelAcceptor* innerAcceptor() { return this; }
    // Keeps a reference to the inner server (null allowed) and the URI text it was started for.
    void setChannelServer(net::IChannelServer* server, const char* localURI);

    // net::IChannelServer: the inner server's start URI (scheme "http" or "https") with the port
    // it bound.
    const char* getLocalURI() const override;
    // Closes and drops the inner server; channels accepted already go on. Again: only logs.
    void close() override;

private:
    // net::IChannelAcceptor. Never throws: a failure is logged at ERROR and refuses the channel;
    // a refusal by the user's acceptor is logged at INFO. Both through one throttle: at most one
    // line a second, with the number since the last line.
    net::IChannelHandler* accept(net::IChannel* channel) override;
    // The user's acceptor's, for the connections of the inner server.
    std::string clientOf(const net::URI& peer) override;
    void turnedAway(const net::URI& peer, uint64_t bytes, const char* why) override;

    const Common::SmartPtr<net::IChannelAcceptor> m_acceptor;
    const bool m_secure;
    const socketio::socket_options m_options;
    const Common::SmartPtr<socketio::SelectReactor> m_reactor;
    socketio::AcceptFailureLog m_acceptFailures;
    Common::SmartPtr<net::IChannelServer> m_server;
    std::string m_localURI;
};

} // namespace websocket
