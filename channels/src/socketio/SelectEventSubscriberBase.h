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
    socket_t getSocket() const override;
    void closeSocket() override;
    Common::SmartPtr<SelectReactor> getReactor() const override;
    // Takes now as the last event time when it joins a reactor.
    void setReactor(SelectReactor* reactor, const EventTimeStamp& now) override;
    EventTimeStamp getLastEventTime() const override;

protected:
    // Takes the descriptor.
    SelectEventSubscriberBase(socket_t socket, DeadSocketSweep sweep);
    ~SelectEventSubscriberBase() override;

    // Records the time of an event. Reactor thread, from onEvents.
    void stampEvent(const EventTimeStamp& now);
    // Takes the reactor out and unregisters from it; from another thread than the reactor's, returns
    // once the reactor no longer watches the descriptor. Does nothing when there is no reactor. Any
    // thread, holding no lock that a reactor callback takes.
    void leaveReactor();
    // Tells the reactor, if any, that interestingEvents may now say more than it last did
    // (SelectReactor::interestChanged). Any thread, under any lock.
    void interestChanged();
    // Gives the descriptor up without closing it, for a subscriber that watches a descriptor it does
    // not own; afterwards getSocket() is -1. Any thread.
    socket_t releaseSocket();

private:
    SocketHandle m_socket;
    const DeadSocketSweep m_sweep;
    mutable Common::LockImpl m_reactorLock; // guards m_reactor
    Common::SmartPtr<SelectReactor> m_reactor GUARDED_BY(m_reactorLock);
    std::atomic<EventTimeStamp> m_lastEventTime;
};

} // namespace socketio
