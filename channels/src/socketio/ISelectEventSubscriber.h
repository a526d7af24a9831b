// What every channel and channel server implements to be driven by the select reactor.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "socketio/SocketHandle.h"

#include <cstdint>
#include <string>

namespace socketio {

class SelectReactor;

// Milliseconds of the monotonic clock; 0 means "none". One stamp is read per reactor cycle.
using EventTimeStamp = uint64_t;
// A set of event bits.
using EventMask = int16_t;
enum : EventMask
{
    EventRead = 1,
    EventException = 2,
    EventWrite = 4
};

// Thread rules: onEvents and onDropped run on the reactor thread WITHOUT the reactor's lock and may
// call back into the reactor (register, unregister, close a channel). interestingEvents, getSocket,
// getReactor, setReactor, getLastEventTime, nextDeadline, turnsClient and closeSocket are called
// while the reactor holds its lock and must not call back into the reactor. None of them should throw; the
// reactor catches what escapes anyway, logs it and drops the subscriber.
//
// The reactor keeps each subscriber's interest (interestingEvents, nextDeadline) between its waits,
// so an idle subscriber costs a cycle nothing. It asks again when the subscriber joins, after each
// onEvents, when a named deadline has come, and after SelectReactor::interestChanged(subscriber):
// the one call for "my interest changed", which a subscriber (or whoever changed what its
// interestingEvents looks at) makes from any thread, under any lock, when it may now want more
// than it last said (reading resumes, bytes were queued). Wanting less without the call costs at
// most one more onEvents; the call stops the events at once.
//
// SelectEventSubscriberBase implements getSocket, closeSocket, getReactor, setReactor and
// getLastEventTime once for every subscriber (tcp::TCPChannel adds to the last).
class ISelectEventSubscriber : public virtual Common::IRefCnt
{
public:
    // The event bits to watch (EventRead, EventException, EventWrite), kept until asked again.
    virtual EventMask interestingEvents() = 0;
    // The non-empty set of ready bits. false makes the reactor close the socket and drop the
    // subscriber.
    virtual bool onEvents(const EventMask& events, const EventTimeStamp& now) = 0;
    // The subscriber's descriptor; -1 once it was closed or given up (also while registered: the
    // reactor then takes it out of the wait set).
    virtual socket_t getSocket() const = 0;
    // Closes the descriptor unless it is closed already: a descriptor is closed exactly once, by
    // whichever of the owner and the reactor comes first, and never while a wait set names it.
    // While the subscriber is registered, the owner's call only hands the close over (getSocket
    // is -1 from then on) and the reactor closes the descriptor when it removes the subscriber,
    // after the descriptor left the wait set. The reactor calls it only after that removal.
    virtual void closeSocket() = 0;
    // The reactor it is registered with, with a reference for the caller (a removal on another
    // thread may drop the subscriber's own at any time); null when none.
    virtual Common::SmartPtr<SelectReactor> getReactor() const = 0;
    // (reactor, now) just before the subscriber joins the reactor, (null, 0) whenever it is removed,
    // after its descriptor left the wait set. Subscribers keep the reactor by counted reference,
    // take now as their last event time, and close at (null, 0) a descriptor whose close was
    // handed over.
    virtual void setReactor(SelectReactor* reactor, const EventTimeStamp& now) = 0;
    // Time of the last event, or of a later sign of life that only the subscriber sees (bytes
    // gathering below a socket's receive low-water mark); 0 exempts the subscriber from the
    // dead-socket sweep. Asked by the sweep only, once a sweep. The sweep also leaves alone a
    // subscriber whose interest lacks EventRead (its owner paused reading), and counts its silence
    // from when it asks to read again.
    virtual EventTimeStamp getLastEventTime() const = 0;
    // When the subscriber needs a cycle though its descriptor shows nothing: the stamp at which
    // something interestingEvents looks at runs out (a handshake's deadline, the end of a pause).
    // 0: never. An idle reactor sleeps until the earliest of these, its next sweep or an event.
    // Asked whenever interestingEvents is, right after it; once the stamp has come both are asked
    // again, so a stamp is named only until the cycle that acts on it.
    virtual EventTimeStamp nextDeadline() { return 0; }
    // The client whose turns the subscriber's events wait for (socketio::ReadyTurns), while they
    // do; null when they are called back in every cycle that finds them, the default. The pointee
    // lives as long as the subscriber.
    virtual const std::string* turnsClient() const { return nullptr; }
    // The reactor dropped the subscriber on its own (silent too long, bad descriptor, failed wait);
    // its socket is closed already. A channel tells its handler.
    virtual void onDropped() = 0;
    // The reactor stopped with the subscriber still in its hands and lets go of it without any
    // other call: what the subscriber holds that holds it back (a timer's callback holding its
    // channel) goes here. Any thread, without the reactor's lock; nothing more to do by default.
    virtual void onReactorStopped() {}
    ~ISelectEventSubscriber() override {}
};

} // namespace socketio
