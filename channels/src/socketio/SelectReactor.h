// The single event-loop thread that drives every channel and channel server.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "net/IReactor.h"
#include "socketio/ISelectEventSubscriber.h"

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace socketio {

// Waits in select on the descriptors of all subscribers and calls each ready subscriber back on
// its thread ("net.SelectReactor"). Drops subscribers that stay silent longer than the dead-socket
// time-out, and takes registrations and removals from any thread.
//
// There is no wake-up descriptor: a request from another thread is carried out at the start of the
// next cycle, so it waits at most one select time-out plus one cycle of callbacks. Callbacks run
// without the reactor's lock; see ISelectEventSubscriber for what each may do.
class SelectReactor : public net::IReactor, public Common::PlatformThread::IDelegate
{
public:
    using EventTimeStamp = socketio::EventTimeStamp;
    using Type = EventMask;

    // One descriptor-set slot fewer than select watches.
    static constexpr size_t kMaxSubscribers = 1023;

    // All in milliseconds; see net::IReactor::createInstance. Not running, count 0.
    SelectReactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout);
    ~SelectReactor() override;

    void startProcessing() override;
    void stopProcessing() override;

    // Adds a subscriber; on another thread than the reactor's, waits until the reactor has done so.
    // Throws socketio::InternalException "too many open sockets" when the list is full or the
    // descriptor is beyond what select can watch, "select reactor is no longer operational" when
    // the reactor does not run. Any thread except from inside the locked subscriber calls.
    void registerSubscriber(ISelectEventSubscriber* subscriber);
    // Removes a subscriber (and calls its setReactor(nullptr, 0)); on another thread than the
    // reactor's, waits until the reactor has done so or has stopped. An unknown one is ignored.
    void unregisterSubscriber(ISelectEventSubscriber* subscriber);

    // The select reactor behind reactor (net::IReactor::createInstance makes only these); throws
    // net::InternalException "the reactor is not a select reactor" for any other. Any thread.
    static SelectReactor* from(net::IReactor* reactor);
    // The current time stamp: milliseconds of the monotonic clock, never 0.
    static EventTimeStamp now();
    // The number of registered subscribers.
    size_t subscriberCount() const;

private:
    struct CmdItem
    {
        bool add;
        Common::SmartPtr<ISelectEventSubscriber> subscriber;
    };
    using SubscriberList = std::vector<Common::SmartPtr<ISelectEventSubscriber>>;

    void ThreadMain() override;
    void runCycle(const Common::TimeDelta& selectTimeout);

    // The steps below REQUIRE the lock unless they say otherwise.
    bool onReactorThread() const;
    uint64_t queueCommand(bool add, ISelectEventSubscriber* subscriber);
    void processCommands();
    void addSubscriber(ISelectEventSubscriber* subscriber, bool throwIfFull);
    void removeSubscriber(ISelectEventSubscriber* subscriber);
    void dropSubscriber(ISelectEventSubscriber* subscriber);
    bool hasFailedSubscriber(ISelectEventSubscriber* subscriber);
    int fetchDesiredEvents(fd_set& read, fd_set& write, fd_set& exceptional);
    void clearDeadSockets(EventTimeStamp now);
    void handleSelectFailure(int error);
    // Tells dropped subscribers and releases removed ones with the lock released for the while.
    void settleOutsideLock();
    // Without the lock.
    void terminateSubscriber(ISelectEventSubscriber* subscriber);
    void dispatchEvents(const SubscriberList& subscribers, const fd_set& read, const fd_set& write,
                        const fd_set& exceptional);

    const int m_deadSocketTimeout;
    const int m_deadSocketCheckInterval;
    const int m_selectTimeout;

    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_started;
    Common::ConditionVariable m_work;
    Common::ConditionVariable m_commandsDone;
    bool m_running;
    unsigned long m_thread;
    int m_threadId;
    SubscriberList m_vectorSelectEventSubscriber;
    SubscriberList m_failed;
    std::vector<CmdItem> m_commands;
    // Commands are numbered as they are queued; a caller waits until its number has been carried out.
    uint64_t m_commandsQueued;
    uint64_t m_commandsCarriedOut;
    // Dropped on the reactor's own decision: told through onDropped outside the lock.
    SubscriberList m_dropped;
    // References that removals gave up: released outside the lock, where a destructor may call
    // back into the reactor.
    SubscriberList m_released;
};

} // namespace socketio
