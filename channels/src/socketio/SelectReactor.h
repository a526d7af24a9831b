// The select reactor: the event loop that drives every channel and channel server.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "net/IReactor.h"
#include "socketio/ISelectEventSubscriber.h"

#include <sys/epoll.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace socketio {

class SelectReactorCore;

// The handle that users hold (as net::IReactor) and that every registered subscriber holds by
// counted reference. The loop, its thread ("net.SelectReactor") and its lock live in a
// SelectReactorCore that the thread keeps while it runs, so the last reference may go on any
// thread: on another thread the destructor stops and joins the reactor thread; on the reactor
// thread itself (a channel swept or closed in a callback held the last reference) it takes no lock
// and the thread ends after the current cycle, once the subscribers it dropped have been told.
class SelectReactor : public net::IReactor
{
public:
    // The system's epoll_wait, or a test's stand-in for it (to make it fail).
    using WaitFunction = int (*)(int, epoll_event*, int, int);

    // All in milliseconds; see net::IReactor::createInstance. Not running, count 0.
    SelectReactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout,
                  WaitFunction waitFunction = ::epoll_wait);
    ~SelectReactor() override;

    void startProcessing() override;
    void stopProcessing() override;
    void spreadAcceptedOver(const std::vector<Common::SmartPtr<net::IReactor>>& helpers) override;
    // The reactor that drives the next channel a server of this one accepts: this reactor and its
    // helpers in turn (spreadAcceptedOver). Any thread.
    Common::SmartPtr<SelectReactor> homeForAccepted();

    // Adds a subscriber; on another thread than the reactor's, waits until the reactor has done so,
    // except on the loop of another reactor, which must not wait for this one: there it is queued,
    // and a subscriber that cannot be added then is dropped (onDropped). Throws
    // socketio::InternalException "the socket to watch is not open" when its descriptor is -1 (not
    // from another loop), "select reactor is no longer operational" when the reactor does not run. Any thread
    // except from inside the locked subscriber calls.
    void registerSubscriber(ISelectEventSubscriber* subscriber);
    // registerSubscriber for a subscriber that no one else watches yet (a transport's new channel
    // or server): when the reactor refuses it, its socket is closed before the exception passes on.
    void registerOrClose(ISelectEventSubscriber* subscriber);
    // Removes a subscriber (and calls its setReactor(nullptr, 0)); on another thread than the
    // reactor's, waits until the reactor has done so or has stopped, except on the loop of another
    // reactor, which must not wait for this one: there the removal is queued, and the subscriber
    // may still be called back until it is carried out. An unknown one is ignored.
    void unregisterSubscriber(ISelectEventSubscriber* subscriber);
    // The number of registered subscribers.
    size_t subscriberCount() const;
    // How many subscribers the reactor's cycles have looked at so far (asked what they wait for,
    // or found ready), the dead-socket sweep not counted: what its wake-ups cost. Any thread.
    uint64_t subscribersVisited() const;
    // "My interest changed": the reactor asks subscriber again what it waits for
    // (interestingEvents, nextDeadline) before its next wait, and from another thread ends the
    // current wait for it. An unknown subscriber is ignored. Any thread, under any lock: it takes
    // only a leaf lock of its own.
    void interestChanged(ISelectEventSubscriber* subscriber);
    // The calling thread runs the loop of a select reactor now (a callback's thread): it must not
    // wait for anything that only a reactor's cycle brings. Any thread.
    static bool onLoopThread();
    // The calling thread runs the loop of this very reactor now: it is "the reactor thread" of the
    // subscribers registered here (another reactor's loop is not). Any thread.
    bool isLoopThread() const;
    // See net::IReactor::waitLeading and SelectReactorCore::waitLeading.
    void waitLeading(const std::function<bool()>& arrived, const Common::Time& deadline,
                     const std::function<void()>& waitOtherwise);

    // The select reactor behind reactor (net::IReactor::createInstance makes only these); throws
    // net::InternalException "the reactor is not a select reactor" for any other. Any thread.
    static SelectReactor* from(net::IReactor* reactor);
    // The current time stamp: milliseconds of the monotonic clock, rounded down, never 0.
    static EventTimeStamp now();
    // The stamp at which `milliseconds` from now have passed for sure: counted from now rounded
    // up, since now() rounds down, so that a bound compared with now() never comes early. Build
    // every deadline a subscriber names (nextDeadline) with it.
    static EventTimeStamp deadlineAfter(uint64_t milliseconds);

private:
    const Common::SmartPtr<SelectReactorCore> m_core;
    // A leaf lock: the helpers and the turn of the next accepted channel.
    Common::LockImpl m_spreadLock;
    std::vector<Common::SmartPtr<SelectReactor>> m_helpers GUARDED_BY(m_spreadLock);
    size_t m_nextHome GUARDED_BY(m_spreadLock) = 0;
};

} // namespace socketio
