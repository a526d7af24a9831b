// What every listening socket on the select reactor does alike: accept one connection per read
// event and hand it to the server that makes a channel of it.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelServer.h"
#include "net/URI.h"
#include "socketio/SelectEventSubscriberBase.h"
#include "socketio/socket_options.h"

#include <log4cxx/logger.h>

#include <functional>
#include <string>

namespace socketio {

class SelectChannelBase;

// Owns the listening socket (non-blocking, so an accept never blocks the reactor) and closes it
// exactly once; never swept as dead. On each read event accepts one connection with the copied
// socket options; an accept failure, or a descriptor beyond what the reactor can watch, is logged
// on logger and the server keeps listening. Any other event ends the server (WARN "unexpected
// event ...").
class SelectChannelServerBase : public net::IChannelServer, public SelectEventSubscriberBase
{
public:
    // net::IChannelServer: the listening socket's local address with names, under the scheme.
    const char* getLocalURI() const override;

    // socketio::ISelectEventSubscriber (the rest is SelectEventSubscriberBase's). Reactor thread.
    EventMask interestingEvents() override;
    bool onEvents(const EventMask& events, const EventTimeStamp& now) override;
    void onDropped() override;

protected:
    SelectChannelServerBase(socket_t socket, const char* scheme, const socket_options& options,
                            const log4cxx::LoggerPtr& logger);
    ~SelectChannelServerBase() override;

    // Takes the accepted socket (non-blocking not yet set) and must not throw. Reactor thread.
    virtual void onAccept(socket_t socket, const net::URI& peer) = 0;

    // Makes a channel of the accepted socket; the channel takes the socket out of the handle.
    using ChannelMaker = std::function<Common::SmartPtr<SelectChannelBase>(SocketHandle& socket)>;
    // The common part of onAccept: makes the channel, asks the acceptor for its handler, and
    // registers the channel with this server's reactor. A refusal (no handler, or the acceptor
    // closed the channel) closes the channel. Whatever throws is logged at ERROR: the channel, if
    // made, is dropped (its handler, if any, hears onError) and the socket is closed either way.
    void handOver(socket_t socket, net::IChannelAcceptor& acceptor, const ChannelMaker& makeChannel);

    const std::string& localURI() const { return m_localURI; }

private:
    const log4cxx::LoggerPtr m_logger;
    const socket_options m_options;
    const std::string m_localURI;
};

} // namespace socketio
