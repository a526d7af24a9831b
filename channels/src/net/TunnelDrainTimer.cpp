#include "net/TunnelDrainTimer.h"

#include "net/InternalException.h"
#include "net/TunnelEndPoint.h"
#include "socketio/SocketException.h"

#include <sys/timerfd.h>

namespace net {

TunnelDrainTimer::TunnelDrainTimer(TunnelEndPoint* drainingEnd, int milliseconds)
    : m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)), m_end(drainingEnd), m_cancelled(false)
{
    if (m_timer.get() < 0)
        throw socketio::SocketException("timerfd_create", false);
    itimerspec expiry{};
    expiry.it_value.tv_sec = milliseconds / 1000;
    expiry.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    if (::timerfd_settime(m_timer.get(), 0, &expiry, nullptr) != 0)
        throw socketio::SocketException("timerfd_settime", false);
}

TunnelDrainTimer::~TunnelDrainTimer() = default;

void TunnelDrainTimer::start(IReactor* reactor)
{
    socketio::SelectReactor* selectReactor = dynamic_cast<socketio::SelectReactor*>(reactor);
    if (!selectReactor)
        throw InternalException("the reactor is not a select reactor", true);
    {
        Common::AutoLock guard(m_lock);
        if (m_cancelled)
            return;
    }
    selectReactor->registerSubscriber(this);
}

void TunnelDrainTimer::cancel()
{
    Common::SmartPtr<socketio::SelectReactor> reactor;
    Common::SmartPtr<TunnelEndPoint> end;
    {
        Common::AutoLock guard(m_lock);
        m_cancelled = true;
        end = m_end;
        m_end = nullptr;
        reactor = m_reactor;
    }
    // The descriptor goes with the object: a start racing with this call may still register it,
    // and then it fires once more, telling no one.
    if (reactor)
        reactor->unregisterSubscriber(this);
}

Common::SmartPtr<TunnelEndPoint> TunnelDrainTimer::takeEndPoint()
{
    Common::AutoLock guard(m_lock);
    Common::SmartPtr<TunnelEndPoint> end = m_end;
    m_end = nullptr;
    return end;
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

socketio::socket_t TunnelDrainTimer::getSocket() const
{
    return m_timer.get();
}

void TunnelDrainTimer::closeSocket()
{
    m_timer.close();
}

socketio::SelectReactor* TunnelDrainTimer::getReactor() const
{
    Common::AutoLock guard(m_lock);
    return m_reactor.get();
}

void TunnelDrainTimer::setReactor(socketio::SelectReactor* reactor, const socketio::EventTimeStamp&)
{
    Common::AutoLock guard(m_lock);
    m_reactor = reactor;
}

socketio::EventTimeStamp TunnelDrainTimer::getLastEventTime() const
{
    return 0; // never swept as silent: it is silent by design until it fires
}

void TunnelDrainTimer::onDropped()
{
    // Without the reactor nothing would bound the delivery any more.
    const Common::SmartPtr<TunnelEndPoint> end = takeEndPoint();
    if (end)
        end->abandonDrain();
}

} // namespace net
