// A listening TCP socket that turns every accepted connection into a TCPChannel.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelServer.h"
#include "net/URI.h"
#include "socketio/SelectEventSubscriberBase.h"
#include "socketio/socket_options.h"

#include <string>

namespace tcp {

// Owns the listening socket (non-blocking, so an accept never blocks the reactor) and closes it
// exactly once. Accepts one connection per read event on the reactor thread and asks the acceptor
// for its handler; never swept as dead. Accept failures are logged and the server keeps listening.
class TCPChannelServer : public net::IChannelServer, public socketio::SelectEventSubscriberBase
{
public:
    // Takes the listening socket, references the acceptor and copies the options for accepted sockets.
    TCPChannelServer(socketio::socket_t socket, net::IChannelAcceptor* acceptor, const socketio::socket_options& options);
    ~TCPChannelServer() override;

    // net::IChannelServer
    const char* getLocalURI() const override;
    void close() override;

    // socketio::ISelectEventSubscriber (the rest is SelectEventSubscriberBase's)
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    void onDropped() override;

private:
    void onAccept(socketio::socket_t socket, const net::URI& peer);

    const Common::SmartPtr<net::IChannelAcceptor> m_acceptor;
    const socketio::socket_options m_options;
    std::string m_localURI;
};

} // namespace tcp
