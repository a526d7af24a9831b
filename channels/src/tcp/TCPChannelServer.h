// A listening TCP socket that turns every accepted connection into a TCPChannel.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/URI.h"
#include "socketio/SelectChannelServerBase.h"
#include "socketio/socket_options.h"

namespace tcp {

// Accepts one connection per read event on the reactor thread (socketio::SelectChannelServerBase)
// and asks the acceptor for its handler there. Whatever fails while a connection is taken on is
// logged and closes only that connection; the server keeps listening.
class TCPChannelServer final : public socketio::SelectChannelServerBase
{
public:
    // Takes the listening socket, references the acceptor and copies the options for accepted sockets.
    TCPChannelServer(socketio::socket_t socket, net::IChannelAcceptor* acceptor,
                     const socketio::socket_options& options);
    ~TCPChannelServer() override;

    // net::IChannelServer: leaves the reactor and closes the listening socket; any thread, any
    // number of times.
    void close() override;

private:
    void onAccept(socketio::socket_t socket, const net::URI& peer) override;

    const Common::SmartPtr<net::IChannelAcceptor> m_acceptor;
};

} // namespace tcp
