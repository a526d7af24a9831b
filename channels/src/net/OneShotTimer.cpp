#include "net/OneShotTimer.h"

#include "Common/Logging.h"
#include "socketio/ReactorThread.h"
#include "socketio/SelectReactor.h"
#include "socketio/SocketException.h"

#include <log4cxx/logger.h>

#include <sys/timerfd.h>

#include <utility>

namespace net {

COMMON_DEFINE_LOGGER(logger, "trellon.net.OneShotTimer")

Common::SmartPtr<IOneShotTimer> IOneShotTimer::create(int milliseconds, std::function<void()> callback)
{
    return Common::SmartPtr<IOneShotTimer>(new OneShotTimer(milliseconds, std::move(callback)));
}

OneShotTimer::OneShotTimer(int milliseconds, std::function<void()> callback)
    : socketio::SelectEventSubscriberBase(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC),
                                          DeadSocketSweep::Exempt),
      m_callback(std::move(callback)),
      m_cancelled(false)
{
    if (getSocket() < 0)
        throw socketio::SocketException("timerfd_create", false);
    itimerspec expiry{};
    expiry.it_value.tv_sec = milliseconds / 1000;
    expiry.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // An all-zero expiry would disarm the timer: "due at once" is the smallest step instead.
    if (milliseconds <= 0)
        expiry.it_value = {0, 1};
    if (::timerfd_settime(getSocket(), 0, &expiry, nullptr) != 0)
        throw socketio::SocketException("timerfd_settime", false);
}

OneShotTimer::~OneShotTimer() = default;

void OneShotTimer::start(IReactor* reactor)
{
    socketio::SelectReactor* selectReactor = socketio::SelectReactor::from(reactor);
    {
        Common::AutoLock guard(m_lock);
        if (m_cancelled)
            return;
    }
    selectReactor->registerSubscriber(this);
    // A cancel that came while the timer was being registered found nothing to take out of the
    // reactor: the timer is taken out here, or it would be watched, calling no one, until it is due.
    bool cancelled = false;
    {
        Common::AutoLock guard(m_lock);
        cancelled = m_cancelled;
    }
    if (cancelled)
        leaveReactor();
}

void OneShotTimer::cancel()
{
    std::function<void()> callback;
    {
        Common::AutoLock guard(m_lock);
        m_cancelled = true;
        callback.swap(m_callback);
    }
    // The callback's captures go here, outside the timer lock. A start racing with this call takes
    // the timer out of the reactor again itself.
    callback = nullptr;
    leaveReactor();
}

void OneShotTimer::fire()
{
    ASSERT_ON_REACTOR_THREAD();
    std::function<void()> callback;
    {
        Common::AutoLock guard(m_lock);
        callback.swap(m_callback);
    }
    if (!callback)
        return;
    // The reactor must not see what the callback throws.
    try
    {
        callback();
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "timer callback");
    }
}

socketio::EventMask OneShotTimer::interestingEvents()
{
    return socketio::EventRead;
}

bool OneShotTimer::onEvents(const socketio::EventMask&, const socketio::EventTimeStamp&)
{
    fire();
    return false; // one shot: the reactor drops the timer and closes its descriptor
}

void OneShotTimer::onDropped()
{
    fire();
}

void OneShotTimer::onReactorStopped()
{
    std::function<void()> callback;
    {
        Common::AutoLock guard(m_lock);
        m_cancelled = true;
        callback.swap(m_callback);
    }
    // The captures go outside the timer lock; they may hold the last reference to this timer's
    // owner, and so to the timer.
}

} // namespace net
