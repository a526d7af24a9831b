// What every listening socket on the select reactor does alike: accept the connections queued at a
// read event and hand each to the server that makes a channel of it.
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelServer.h"
#include "net/URI.h"
#include "socketio/AcceptFailureLog.h"
#include "socketio/SelectEventSubscriberBase.h"
#include "socketio/socket_options.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace socketio {

class SelectChannelBase;

// Owns the listening socket (non-blocking, so an accept never blocks the reactor) and closes it
// exactly once; never swept as dead. On each read event accepts the queued connections with the
// copied socket options, up to kAcceptsPerEvent: a reactor cycle looks at every channel, so a
// burst of clients taken one a cycle would cost as many cycles as clients (and the last of them
// seconds on a busy machine), while the bound lets the established channels be served between
// the cycles of a longer burst. An accept failure is logged on logger, ends the event's accepts,
// and the server keeps listening. Any other event ends the server (WARN "unexpected event ...").
//
// A client can make accepts fail or be refused as fast as it connects: every line about a failed
// or refused accept goes through one throttle (AcceptFailureLog), at most one line a second with
// the number of failures since the last line.
//
// When the process or the system is out of descriptors or buffers (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) the pending connection stays queued and the listening socket would be readable at once
// again: the server stops watching it for kBackOffMilliseconds, ended by a one-shot timer on its
// reactor, while the reactor goes on serving established channels. One descriptor is kept in
// reserve from the start and given up for that timer, since at EMFILE the timer could not get one
// otherwise (the reserve is taken again at the next read event); should the timer still not be
// made, the pause ends at the first reactor cycle after it, which the pause's end (nextDeadline)
// brings. Such failures are logged at WARN, through the throttle.
class SelectChannelServerBase : public net::IChannelServer, public SelectEventSubscriberBase
{
public:
    // net::IChannelServer: the listening socket's local address with names, under the scheme.
    const char* getLocalURI() const override;

    // socketio::ISelectEventSubscriber (the rest is SelectEventSubscriberBase's). Reactor thread.
    // Nothing while backing off, EventRead otherwise.
    EventMask interestingEvents() override;
    bool onEvents(const EventMask& events, const EventTimeStamp& now) override;
    void onDropped() override;
    // The end of a pause, so that the reactor looks again then.
    EventTimeStamp nextDeadline() override;

protected:
    SelectChannelServerBase(socket_t socket, const char* scheme, const socket_options& options,
                            const log4cxx::LoggerPtr& logger);
    ~SelectChannelServerBase() override;

    // Takes the accepted socket (non-blocking not yet set) and its peer as accept named it, and
    // must not throw. Reactor thread.
    virtual void onAccept(socket_t socket, const net::URI& peer) = 0;

    // Makes a channel of the accepted socket, naming peer as its remote end; the channel takes the
    // socket out of the handle.
    using ChannelMaker = std::function<Common::SmartPtr<SelectChannelBase>(SocketHandle& socket, const net::URI& peer)>;
    // The common part of onAccept: makes the channel, asks the acceptor for its handler, and
    // registers the channel with this server's reactor. A refusal (no handler, or the acceptor
    // closed the channel) closes the channel. Whatever throws is logged at ERROR, through the
    // throttle: the channel, if made, is dropped (its handler, if any, hears onError) and the
    // socket is closed either way.
    void handOver(socket_t socket, const net::URI& peer, net::IChannelAcceptor& acceptor,
                  const ChannelMaker& makeChannel);

    const std::string& localURI() const { return m_localURI; }

    static constexpr int kBackOffMilliseconds = 100;
    static constexpr int kAcceptsPerEvent = 64;

private:
    // Accepts one queued connection and hands it on; false when none was (the queue is empty, or
    // the accept failed). Reactor thread.
    bool acceptOne(const EventTimeStamp& now);
    // An accept failed for want of descriptors or buffers. Reactor thread.
    void backOff(int error, EventTimeStamp now);
    // Ends the pause numbered pause, unless a later one began. Reactor thread, from the timer.
    void resume(uint64_t pause);
    // Holds a descriptor in reserve unless it does already; best effort. Constructor, then the
    // reactor thread.
    void keepSpareDescriptor();

    const log4cxx::LoggerPtr m_logger;
    const socket_options m_options;
    const std::string m_localURI;
    AcceptFailureLog m_acceptFailures;

    // Reactor thread only, from here on.
    std::optional<SocketHandle> m_spare;
    EventTimeStamp m_resumeAt = 0; // 0: watching
    uint64_t m_pauses = 0;         // numbers the pauses for their timers
};

} // namespace socketio
