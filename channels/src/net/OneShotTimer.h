// The select reactor's one-shot timer: a timer descriptor watched for readability.
#pragma once

#include "Common/Lock.h"
#include "net/IOneShotTimer.h"
#include "socketio/SelectEventSubscriberBase.h"

#include <functional>

namespace net {

// See IOneShotTimer. Never swept as silent: it is silent by design until it fires. The timer lock
// is a leaf: the callback is taken out under it and called without it.
class OneShotTimer : public IOneShotTimer, public socketio::SelectEventSubscriberBase
{
public:
    // Armed at once; throws socketio::SocketException when the system has no timer descriptor.
    OneShotTimer(int milliseconds, std::function<void()> callback);
    ~OneShotTimer() override;

    // IOneShotTimer
    void start(IReactor* reactor) override;
    void cancel() override;

    // socketio::ISelectEventSubscriber (the rest is SelectEventSubscriberBase's)
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    void onDropped() override;
    // Releases the callback uncalled, as cancel does: a stopped reactor calls no timer.
    void onReactorStopped() override;

private:
    // Calls the callback once, if it is still there; catches what it throws. Reactor thread.
    void fire();

    mutable Common::LockImpl m_lock; // guards the fields below
    std::function<void()> m_callback GUARDED_BY(m_lock);
    bool m_cancelled GUARDED_BY(m_lock);
};

} // namespace net
