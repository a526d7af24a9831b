#include "net/IReactor.h"

#include "net/IChannel.h"
#include "socketio/SelectEventSubscriberBase.h"
#include "socketio/SelectReactor.h"
#include "socketio/SelectReactorCore.h"

namespace net {

IReactor* IReactor::createInstance(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout)
{
    return new socketio::SelectReactor(deadSocketCheckInterval, deadSocketTimeout, selectTimeout);
}

bool IReactor::offerBlockingWork(std::function<void()>& work)
{
    try
    {
        return socketio::SelectReactorCore::offerFromLoop(work);
    }
    catch (...)
    {
        // No room for another thread: the caller keeps the work.
        return false;
    }
}

void IReactor::handOverBeforeBlocking()
{
    try
    {
        socketio::SelectReactorCore::handOverBeforeBlocking();
    }
    catch (...)
    {
        // The lock could not be taken: the watcher takes the loop after the millisecond.
    }
}

void IReactor::waitLeading(IChannel* channel, const std::function<bool()>& arrived, const Common::Time& deadline,
                           const std::function<void()>& waitOtherwise)
{
    const auto* subscriber = dynamic_cast<socketio::SelectEventSubscriberBase*>(channel);
    // Held for the wait: the reactor cannot go while this thread may lead its loop.
    const Common::SmartPtr<socketio::SelectReactor> reactor =
        subscriber ? subscriber->getReactor() : Common::SmartPtr<socketio::SelectReactor>();
    if (reactor)
        reactor->waitLeading(arrived, deadline, waitOtherwise);
    else
        waitOtherwise();
}

bool IReactor::onLoopThread()
{
    return socketio::SelectReactor::onLoopThread();
}

bool IReactor::onLoopThreadOf(IChannel* channel)
{
    const auto* subscriber = dynamic_cast<socketio::SelectEventSubscriberBase*>(channel);
    if (!subscriber)
        return onLoopThread();
    // A channel that has left its reactor is written by nobody's loop.
    const Common::SmartPtr<socketio::SelectReactor> reactor = subscriber->getReactor();
    return reactor && reactor->isLoopThread();
}

} // namespace net
