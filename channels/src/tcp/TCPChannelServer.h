// A listening TCP socket that turns every accepted connection into a TCPChannel.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/URI.h"
#include "socketio/SelectChannelServerBase.h"

namespace tcp {

// Accepts connections on the reactor thread, hands them over client by client in turn
// (socketio::SelectChannelServerBase) and asks the acceptor for their handlers there. Whatever fails while a connection
// is taken on is logged and closes only that connection; the server keeps listening.
class TCPChannelServer final : public socketio::SelectChannelServerBase
{
public:
    // Takes the listening socket (its options are its accepted sockets': socket_options::applyListen)
    // and references the acceptor.
    TCPChannelServer(socketio::socket_t socket, net::IChannelAcceptor* acceptor);
    ~TCPChannelServer() override;

    // net::IChannelServer: leaves the reactor and closes the listening socket; any thread, any
    // number of times.
    void close() override;

private:
    void onAccept(socketio::socket_t socket, const net::URI& peer) override;
};

} // namespace tcp
