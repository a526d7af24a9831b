// What every listening socket on the select reactor does alike: take in the connections queued at a
// read event and hand them, client by client in turn, to the server that makes a channel of each.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelServer.h"
#include "net/URI.h"
#include "socketio/AcceptFailureLog.h"
#include "socketio/AcceptTurns.h"
#include "socketio/ClientShares.h"
#include "socketio/SelectChannelBase.h"
#include "socketio/SelectEventSubscriberBase.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace socketio {

// Owns the listening socket (non-blocking, so an accept never blocks the reactor) and closes it
// exactly once; never swept as dead. On each read event it takes in the connections queued, up to
// kAcceptsPerEvent, into turns by client (AcceptTurns, the client being the acceptor's clientOf):
// a listening socket's own queue is first come, first served, so under one client's flood another
// client's connection would wait behind all of it. Right after the accepts, and once a cycle while
// some wait, kHandOversPerCycle of those that wait are handed over, one of each client in turn,
// each made a channel and registered; while some wait, a descriptor of the server's own (an
// eventfd, kept readable) brings the next cycle at once. A newcomer's connection is thus accepted within a cycle of its
// arrival and handed over after at most one connection of each other client that waits, and the channels ahead of it in
// the reactor are those of a cycle or two: its handshake is read within a few handshakes' time,
// whatever the flood.
//
// Every connection taken in holds a place of the process's (ClientShares::process(), shared by
// client over every listener) from its accept until it is handed a session or ends: in the turns,
// then in its channel and in whatever its acceptor holds it with (net::IChannel::clientPlace; an
// acceptor that does not keep the place leaves it free as the accept returns). When every place is
// taken, a newcomer of a client that holds fewer takes the place of the newest connection of the
// client holding the most, as ClientShares says, and that connection is ended: one still waiting
// here is turned away, one handed over already is ended by its acceptor; otherwise the newcomer is
// turned away. A connection turned away, and every one still waiting when the server closes, is
// closed unread after the bytes it sent are read and dropped (so that its close is no reset), and
// the acceptor is told (turnedAway, for its record, with why). A connection whose client has ended
// costs an accept, a place and, at its turn, what its channel costs.
//
// An accept failure is logged on logger, ends the event's accepts, and the server keeps
// listening. Any other event ends the server (WARN "unexpected event ...").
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
    // References acceptor, which decides about every connection.
    SelectChannelServerBase(socket_t socket, const char* scheme, net::IChannelAcceptor* acceptor,
                            const log4cxx::LoggerPtr& logger);
    ~SelectChannelServerBase() override;

    // Leaves the reactor, closes the listening socket and turns away the connections that wait
    // (turnedAway, "the listener closed"). Any thread, any number of times.
    void stopListening();
    net::IChannelAcceptor& acceptor() const { return *m_acceptor; }

    // Takes the accepted socket (non-blocking not yet set) and its peer as accept named it, and
    // must not throw. Reactor thread.
    virtual void onAccept(socket_t socket, const net::URI& peer) = 0;

    // Makes a channel of the accepted socket, with the ends this server names (accepted); the channel takes the
    // socket out of the handle.
    using ChannelMaker =
        std::function<Common::SmartPtr<SelectChannelBase>(SocketHandle& socket, const AcceptedSocket& accepted)>;
    // The common part of onAccept: makes the channel, asks the acceptor for its handler, and
    // registers the channel with this server's reactor. A refusal (no handler, or the acceptor
    // closed the channel) closes the channel. Whatever throws is logged at ERROR, through the
    // throttle: the channel, if made, is dropped (its handler, if any, hears onError) and the
    // socket is closed either way.
    void handOver(socket_t socket, const net::URI& peer, const ChannelMaker& makeChannel);

    const std::string& localURI() const { return m_localURI; }

    static constexpr int kBackOffMilliseconds = 100;
    // Accepting costs little beside a handshake, and a cycle that takes the whole queue in sees
    // every client that waits in it.
    static constexpr int kAcceptsPerEvent = 256;
    static constexpr int kHandOversPerCycle = 16;

private:
    class TurnCue;

    // Accepts one queued connection into the turns; false when none was (the queue is empty, or
    // the accept failed). Reactor thread.
    bool acceptOne(const EventTimeStamp& now);
    // Hands over kHandOversPerCycle of the connections that wait, in turn. Reactor thread.
    void handOverInTurn();
    // The cue is readable exactly while connections wait (registered on first need). Reactor
    // thread.
    void cueTurns();
    // Closes a connection that never became a channel, after reading what it sent, leaves its place
    // and tells the acceptor.
    void turnAway(AcceptTurns::Waiting& waiting, const char* why);
    // Another client's newcomer took place: the connection of client that holds it is turned away,
    // if it still waits. Any thread that accepts, with no lock held.
    void endWaiting(const std::string& client, const ClientShares::Place* place);
    // An accept failed for want of descriptors or buffers. Reactor thread.
    void backOff(int error, EventTimeStamp now);
    // Ends the pause numbered pause, unless a later one began. Reactor thread, from the timer.
    void resume(uint64_t pause);
    // Holds a descriptor in reserve unless it does already; best effort. Constructor, then the
    // reactor thread.
    void keepSpareDescriptor();

    const log4cxx::LoggerPtr m_logger;
    const Common::SmartPtr<net::IChannelAcceptor> m_acceptor;
    const std::string m_scheme;
    const std::string m_localURI;
    // What every socket it accepts inherits: its local end's numeric text when the listening socket is bound to one
    // address (empty for a wildcard, whose accepted sockets each have their own), and its linger.
    const std::string m_acceptedLocal;
    const bool m_acceptedLingers;
    AcceptFailureLog m_acceptFailures;
    ClientShares& m_shares;

    // The reactor thread's, but for stopListening, which takes them under m_turnsLock once the
    // server has left its reactor.
    Common::LockImpl m_turnsLock;
    AcceptTurns m_turns GUARDED_BY(m_turnsLock);
    Common::SmartPtr<TurnCue> m_cue GUARDED_BY(m_turnsLock);
    bool m_cued GUARDED_BY(m_turnsLock) = false; // the cue is readable

    // Reactor thread only, from here on.
    // The place of the connection being handed over, for its channel (onAccept, then handOver).
    Common::SmartPtr<ClientShares::Place> m_handingOver;
    std::optional<SocketHandle> m_spare;
    EventTimeStamp m_resumeAt = 0; // 0: watching
    uint64_t m_pauses = 0;         // numbers the pauses for their timers
};

} // namespace socketio
