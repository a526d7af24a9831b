#include "net/TunnelDrainTimer.h"

#include "net/TunnelEndPoint.h"
#include "socketio/SelectReactor.h"
#include "socketio/SocketException.h"

#include <sys/timerfd.h>

#include <utility>

namespace net {

TunnelDrainTimer::TunnelDrainTimer(TunnelEndPoint* drainingEnd, int milliseconds)
    : socketio::SelectEventSubscriberBase(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC),
                                          DeadSocketSweep::Exempt),
      m_end(drainingEnd),
      m_cancelled(false)
{
    if (getSocket() < 0)
        throw socketio::SocketException("timerfd_create", false);
    itimerspec expiry{};
    expiry.it_value.tv_sec = milliseconds / 1000;
    expiry.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    if (::timerfd_settime(getSocket(), 0, &expiry, nullptr) != 0)
        throw socketio::SocketException("timerfd_settime", false);
}

TunnelDrainTimer::~TunnelDrainTimer() = default;

void TunnelDrainTimer::start(IReactor* reactor)
{
    socketio::SelectReactor* selectReactor = socketio::SelectReactor::from(reactor);
    {
        Common::AutoLock guard(m_lock);
        if (m_cancelled)
            return;
    }
    selectReactor->registerSubscriber(this);
}

void TunnelDrainTimer::cancel()
{
    Common::SmartPtr<TunnelEndPoint> end;
    {
        Common::AutoLock guard(m_lock);
        m_cancelled = true;
        end = std::exchange(m_end, nullptr);
    }
    // The descriptor goes with the object: a start racing with this call may still register it,
    // and then it fires once more, telling no one.
    leaveReactor();
}

Common::SmartPtr<TunnelEndPoint> TunnelDrainTimer::takeEndPoint()
{
    Common::AutoLock guard(m_lock);
    return std::exchange(m_end, nullptr);
}

socketio::EventMask TunnelDrainTimer::interestingEvents()
{
    return socketio::EventRead;
}

bool TunnelDrainTimer::onEvents(const socketio::EventMask&, const socketio::EventTimeStamp&)
{
    const Common::SmartPtr<TunnelEndPoint> end = takeEndPoint();
    if (end)
        end->abandonDrain();
    return false; // one shot: the reactor drops the timer and closes its descriptor
}

void TunnelDrainTimer::onDropped()
{
    // Without the reactor nothing would bound the delivery any more.
    const Common::SmartPtr<TunnelEndPoint> end = takeEndPoint();
    if (end)
        end->abandonDrain();
}

} // namespace net
