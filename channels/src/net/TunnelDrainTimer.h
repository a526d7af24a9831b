// The time limit on delivering the bytes an ended tunnel side still holds.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "socketio/ISelectEventSubscriber.h"
#include "socketio/SelectReactor.h"

namespace net {

class IReactor;
class TunnelEndPoint;

// A one-shot timer descriptor watched by the reactor: when it fires, on the reactor thread, the
// end point that is still handing over its bytes gives up (TunnelEndPoint::abandonDrain) and the
// reactor drops the timer. cancel ends it earlier. Holds the end point until it fires or is
// cancelled; the end point holds the timer for as long.
class TunnelDrainTimer : public socketio::ISelectEventSubscriber
{
public:
    // Armed at once for milliseconds from now; throws socketio::SocketException when the system has
    // no timer descriptor to give.
    TunnelDrainTimer(TunnelEndPoint* drainingEnd, int milliseconds);
    ~TunnelDrainTimer() override;

    // Registers with the reactor, unless cancelled already; throws what registration throws. Any
    // thread, holding no lock that a reactor callback takes.
    void start(IReactor* reactor);
    // Forgets the end point and leaves the reactor; a second call does nothing. Any thread, under
    // the same rule as start.
    void cancel();

    // socketio::ISelectEventSubscriber
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    socketio::socket_t getSocket() const override;
    void closeSocket() override;
    socketio::SelectReactor* getReactor() const override;
    void setReactor(socketio::SelectReactor* reactor, const socketio::EventTimeStamp& now) override;
    socketio::EventTimeStamp getLastEventTime() const override;
    void onDropped() override;

private:
    // Takes the end point out, so that it is told at most once.
    Common::SmartPtr<TunnelEndPoint> takeEndPoint();

    socketio::SocketHandle m_timer;
    mutable Common::LockImpl m_lock; // guards the fields below
    Common::SmartPtr<TunnelEndPoint> m_end;
    Common::SmartPtr<socketio::SelectReactor> m_reactor;
    bool m_cancelled;
};

} // namespace net
