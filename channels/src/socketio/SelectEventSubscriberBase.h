// What every select-reactor subscriber keeps alike: its descriptor, its reactor and the time of its
// last event.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "socketio/ISelectEventSubscriber.h"
#include "socketio/SocketHandle.h"

#include <atomic>

namespace socketio {

class SelectReactor;

// Implements the descriptor, reactor and time-stamp operations of ISelectEventSubscriber once; a
// subscriber adds interestingEvents, onEvents and onDropped.
//
// Owns the descriptor and closes it exactly once: by closeSocket, from whichever of the owner and
// the reactor comes first, or when the subscriber is destroyed. Keeps the reactor by counted
// reference under a lock of its own that is a leaf (no reactor operation that locks is called
// while it is held), so the reactor may take it under its lock and the owner from any thread.
//
// A descriptor number is closed only once no wait set names it: a number closed while the reactor
// watched it could be given to another connection before the reactor takes it out, and a copy
// living on elsewhere (in a child being started) would keep reporting under it. The reactor is
// set from before the descriptor joins the wait set until after it left it (setReactor), and the
// lock orders closeSocket against both: with a reactor set, closeSocket only hands the close over
// (getSocket() is -1 from then on) and setReactor(null, 0) closes the descriptor, once the
// reactor no longer watches it. A reactor that stopped has let go of every descriptor, but a
// close handed over to it waits until the subscriber leaves it or goes.
class SelectEventSubscriberBase : public ISelectEventSubscriber
{
public:
    // Whether the reactor's dead-socket sweep judges the subscriber by its last event time.
    enum class DeadSocketSweep
    {
        Applies,
        Exempt // getLastEventTime is always 0
    };

    // Any thread; none of these calls back into the reactor.
    // -1 once closeSocket was called, also while the close waits for the reactor.
    socket_t getSocket() const override;
    // Closes the descriptor now when no reactor is set, else hands the close to the reactor.
    void closeSocket() override;
    Common::SmartPtr<SelectReactor> getReactor() const override;
    // Takes now as the last event time when it joins a reactor; on leaving (null) closes the
    // descriptor if its close was handed over. The reactor calls it with its lock held.
    void setReactor(SelectReactor* reactor, const EventTimeStamp& now) override;
    EventTimeStamp getLastEventTime() const override;

protected:
    // Takes the descriptor.
    SelectEventSubscriberBase(socket_t socket, DeadSocketSweep sweep);
    ~SelectEventSubscriberBase() override;

    // Records the time of an event. Reactor thread, from onEvents.
    void stampEvent(const EventTimeStamp& now);
    // Unregisters from the reactor, which clears it once it no longer watches the descriptor; returns
    // after that, also from another thread than the reactor's, so a closeSocket that follows closes
    // at once. Concurrent callers all wait for the removal. Does nothing when there is no reactor.
    // Any thread, holding no lock that a reactor callback takes.
    void leaveReactor();
    // Tells the reactor, if any, that interestingEvents may now say more than it last did
    // (SelectReactor::interestChanged). Any thread, under any lock.
    void interestChanged();
    // Gives the descriptor up without closing it, for a subscriber that watches a descriptor it does
    // not own; afterwards getSocket() is -1. Any thread.
    socket_t releaseSocket();
    // Whether the peer has ended its sending on the descriptor (TCP: its FIN has arrived, read or
    // not, or the connection has hung up), without reading anything; false once closeSocket was
    // called. Any thread: the close is held off meanwhile (the leaf lock that orders it is held).
    bool readEnded() const;
    // Acknowledges what the descriptor has received at once (TCP: the acknowledgement the system
    // would delay leaves now); nothing once closeSocket was called. Any thread, as readEnded.
    void acknowledgeNow() const;
    // Copies up to size bytes that the descriptor holds for reading without reading them (TCP:
    // MSG_PEEK); the count, 0 when none, and once closeSocket was called. Any thread, as readEnded.
    int peekSocket(int size, void* buffer) const;

private:
    // Runs use(descriptor) while the descriptor is open, its close held off meanwhile (under the
    // leaf lock that orders it); false, without running it, once closeSocket was called.
    template <typename Use>
    bool withOpenSocket(const Use& use) const;

    SocketHandle m_socket;
    const DeadSocketSweep m_sweep;
    mutable Common::LockImpl m_reactorLock; // guards m_reactor and the close of m_socket
    Common::SmartPtr<SelectReactor> m_reactor GUARDED_BY(m_reactorLock);
    // closeSocket was called; the descriptor stays open while the reactor is set.
    std::atomic<bool> m_closeWanted;
    std::atomic<EventTimeStamp> m_lastEventTime;
};

} // namespace socketio
