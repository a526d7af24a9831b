// The time limit on delivering the bytes an ended tunnel side still holds.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "socketio/SelectEventSubscriberBase.h"

namespace net {

class IReactor;
class TunnelEndPoint;

// A one-shot timer descriptor watched by the reactor: when it fires, on the reactor thread, the
// end point that is still handing over its bytes gives up (TunnelEndPoint::abandonDrain) and the
// reactor drops the timer. cancel ends it earlier. Holds the end point until it fires or is
// cancelled; the end point holds the timer for as long.
class TunnelDrainTimer : public socketio::SelectEventSubscriberBase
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

    // socketio::ISelectEventSubscriber (the rest is SelectEventSubscriberBase's; never swept as
    // silent: it is silent by design until it fires)
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    void onDropped() override;

private:
    // Takes the end point out, so that it is told at most once.
    Common::SmartPtr<TunnelEndPoint> takeEndPoint();

    mutable Common::LockImpl m_lock; // guards the fields below
    Common::SmartPtr<TunnelEndPoint> m_end;
    bool m_cancelled;
};

} // namespace net
