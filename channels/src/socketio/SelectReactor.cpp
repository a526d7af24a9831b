/*
 * Puts the public reactor handle in front of a core that runs the event loop: starting, stopping,
 * registering and waiting pass straight through to it. What the handle keeps itself is the list of
 * helper reactors and the turn that deals accepted channels out among them, both under a small
 * lock of their own. It also makes the millisecond stamps that subscribers and the loop compare.
 */
#include "socketio/SelectReactor.h"

#include "Common/Time.h"
#include "net/InternalException.h"
#include "socketio/SelectReactorCore.h"

#include <algorithm>

namespace socketio {

SelectReactor::SelectReactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout,
                             WaitFunction waitFunction)
    : m_core(new SelectReactorCore(this, deadSocketCheckInterval, deadSocketTimeout, selectTimeout, waitFunction))
{
}

SelectReactor::~SelectReactor()
{
    // An owner that skipped stopProcessing (a failed test, an early return), or a last reference
    // that went on the reactor thread, must not leave the thread running for nobody.
    m_core->ownerReleased();
}

void SelectReactor::startProcessing()
{
    m_core->startProcessing();
}

void SelectReactor::stopProcessing()
{
    m_core->stopProcessing();
    // Dropping a helper's last reference runs its destructor, which may stop and join that
    // helper's thread; declared before the guard, the list is destroyed after the unlock.
    std::vector<Common::SmartPtr<SelectReactor>> helpers; // released after the lock
    Common::AutoLock guard(m_spreadLock);
    helpers.swap(m_helpers);
}

void SelectReactor::spreadAcceptedOver(const std::vector<Common::SmartPtr<net::IReactor>>& helpers)
{
    std::vector<Common::SmartPtr<SelectReactor>> spread;
    // Converted before the lock is taken: if one entry is no select reactor, the exception leaves
    // the present helpers and turn untouched.
    for (const Common::SmartPtr<net::IReactor>& helper : helpers)
        spread.push_back(from(helper.get()));
    Common::AutoLock guard(m_spreadLock);
    m_helpers.swap(spread);
    // A turn left over from a longer list could point past the end of the new one.
    m_nextHome = 0;
}

Common::SmartPtr<SelectReactor> SelectReactor::homeForAccepted()
{
    Common::AutoLock guard(m_spreadLock);
    const size_t home = m_nextHome;
    // Turn 0 is this reactor and turn n is helper n - 1, so two helpers give the order 0, 1, 2, 0.
    m_nextHome = (m_nextHome + 1) % (m_helpers.size() + 1);
    return home == 0 ? Common::SmartPtr<SelectReactor>(this) : m_helpers[home - 1];
}

void SelectReactor::registerSubscriber(ISelectEventSubscriber* subscriber)
{
    m_core->registerSubscriber(subscriber);
}

void SelectReactor::registerOrClose(ISelectEventSubscriber* subscriber)
{
    try
    {
        registerSubscriber(subscriber);
    }
    catch (...)
    {
        subscriber->closeSocket();
        throw;
    }
}

void SelectReactor::unregisterSubscriber(ISelectEventSubscriber* subscriber)
{
    m_core->unregisterSubscriber(subscriber);
}

void SelectReactor::interestChanged(ISelectEventSubscriber* subscriber)
{
    m_core->interestChanged(subscriber);
}

bool SelectReactor::onLoopThread()
{
    return SelectReactorCore::onLoopThread();
}

bool SelectReactor::isLoopThread() const
{
    return m_core->isLoopThread();
}

void SelectReactor::waitLeading(const std::function<bool()>& arrived, const Common::Time& deadline,
                                const std::function<void()>& waitOtherwise)
{
    m_core->waitLeading(arrived, deadline, waitOtherwise);
}

size_t SelectReactor::subscriberCount() const
{
    return m_core->subscriberCount();
}

uint64_t SelectReactor::subscribersVisited() const
{
    return m_core->subscribersVisited();
}

SelectReactor* SelectReactor::from(net::IReactor* reactor)
{
    // The cast also yields null for a null argument, which therefore throws too.
    SelectReactor* selectReactor = dynamic_cast<SelectReactor*>(reactor);
    if (!selectReactor)
        throw net::InternalException("the reactor is not a select reactor", true);
    return selectReactor;
}

EventTimeStamp SelectReactor::now()
{
    const EventTimeStamp stamp = static_cast<EventTimeStamp>(Common::Time::Now().ToMicroseconds() / 1000);
    // Zero is reserved: as a deadline it means none, and as a last event time it exempts a
    // subscriber from the sweep.
    return stamp == 0 ? 1 : stamp;
}

EventTimeStamp SelectReactor::deadlineAfter(uint64_t milliseconds)
{
    // From now() + milliseconds a bound would come up to a millisecond early: the part of the
    // current millisecond that has passed would count as a whole.
    const EventTimeStamp start = static_cast<EventTimeStamp>((Common::Time::Now().ToMicroseconds() + 999) / 1000);
    // At 5,000,300 microseconds, 10 ms gives 5001 + 10 = 5011; now() would give 5010, reached
    // after only 9.7 ms.
    return std::max<EventTimeStamp>(start, 1) + milliseconds;
}

} // namespace socketio
