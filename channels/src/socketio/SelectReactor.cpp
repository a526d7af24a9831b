#include "socketio/SelectReactor.h"

#include "Common/Logging.h"
#include "net/InternalException.h"
#include "socketio/InternalException.h"
#include "socketio/Socket.h"

#include <log4cxx/logger.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace socketio {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.socketio.SelectReactor");
    return instance;
}

bool watchable(socket_t socket)
{
    return socket >= 0 && socket < FD_SETSIZE;
}

} // namespace

SelectReactor::SelectReactor(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout)
    : m_deadSocketTimeout(deadSocketTimeout),
      m_deadSocketCheckInterval(deadSocketCheckInterval),
      m_selectTimeout(selectTimeout),
      m_started(&m_lock),
      m_work(&m_lock),
      m_commandsDone(&m_lock),
      m_running(false),
      m_thread(0),
      m_threadId(0),
      m_commandsQueued(0),
      m_commandsCarriedOut(0)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

SelectReactor::~SelectReactor()
{
    LOG4CXX_TRACE(logger(), "dtor");
    // An owner that skipped stopProcessing (a failed test, an early return) must not leave the
    // thread running on a freed reactor.
    unsigned long thread;
    {
        Common::AutoLock guard(m_lock);
        thread = m_thread;
    }
    if (thread != 0 && m_threadId != Common::PlatformThread::CurrentId())
        stopProcessing();
}

SelectReactor* SelectReactor::from(net::IReactor* reactor)
{
    SelectReactor* selectReactor = dynamic_cast<SelectReactor*>(reactor);
    if (!selectReactor)
        throw net::InternalException("the reactor is not a select reactor", true);
    return selectReactor;
}

SelectReactor::EventTimeStamp SelectReactor::now()
{
    const EventTimeStamp stamp = static_cast<EventTimeStamp>(Common::Time::Now().ToMicroseconds() / 1000);
    return stamp == 0 ? 1 : stamp;
}

size_t SelectReactor::subscriberCount() const
{
    Common::AutoLock guard(m_lock);
    return m_vectorSelectEventSubscriber.size();
}

void SelectReactor::startProcessing()
{
    LOG4CXX_TRACE(logger(), "startProcessing()");
    Common::AutoLock guard(m_lock);
    if (m_thread != 0)
        return;
    m_running = true;
    m_threadId = 0;
    if (!Common::PlatformThread::Create(0, this, &m_thread))
    {
        m_running = false;
        m_thread = 0;
        throw InternalException("unable to start the select reactor thread", true);
    }
    while (m_threadId == 0)
        m_started.Wait();
}

void SelectReactor::stopProcessing()
{
    LOG4CXX_TRACE(logger(), "stopProcessing()");
    unsigned long thread;
    {
        Common::AutoLock guard(m_lock);
        m_running = false;
        m_work.Signal();
        m_commandsDone.Broadcast();
        thread = m_thread;
    }
    if (thread != 0)
        Common::PlatformThread::Join(thread);

    SubscriberList subscribers, failed, dropped, released;
    std::vector<CmdItem> commands;
    {
        Common::AutoLock guard(m_lock);
        m_thread = 0;
        subscribers.swap(m_vectorSelectEventSubscriber);
        failed.swap(m_failed);
        dropped.swap(m_dropped);
        released.swap(m_released);
        commands.swap(m_commands);
    }
    // The references go here, without the lock: a subscriber's destructor may call back.
}

void SelectReactor::registerSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "registerSubscriber");
    Common::AutoLock guard(m_lock);
    if (onReactorThread())
    {
        addSubscriber(subscriber, true);
        return;
    }
    if (!m_running)
        throw InternalException("select reactor is no longer operational", true);

    const uint64_t ticket = queueCommand(true, subscriber);
    while (m_running && m_commandsCarriedOut < ticket)
        m_commandsDone.Wait();
    if (hasFailedSubscriber(subscriber))
        throw InternalException("too many open sockets", true);
    // Carried out and added: the reactor may already have dropped it again, and then has told it.
    if (!m_running)
        throw InternalException("select reactor is no longer operational", true);
}

void SelectReactor::unregisterSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "unregisterSubscriber");
    SubscriberList released;
    {
        Common::AutoLock guard(m_lock);
        if (onReactorThread())
        {
            removeSubscriber(subscriber);
            return;
        }
        if (m_running)
        {
            const uint64_t ticket = queueCommand(false, subscriber);
            while (m_running && m_commandsCarriedOut < ticket)
                m_commandsDone.Wait();
            return;
        }
        // No thread changes the lists: remove at once, so that no queued command keeps a
        // reference between a stopped reactor and its subscriber.
        removeSubscriber(subscriber);
        released.swap(m_released);
    }
}

bool SelectReactor::onReactorThread() const
{
    return m_running && m_threadId == Common::PlatformThread::CurrentId();
}

uint64_t SelectReactor::queueCommand(bool add, ISelectEventSubscriber* subscriber)
{
    m_commands.push_back(CmdItem{add, subscriber});
    m_work.Signal();
    return ++m_commandsQueued;
}

void SelectReactor::processCommands()
{
    LOG4CXX_TRACE(logger(), "processCommands");
    if (m_commands.empty())
        return;
    std::vector<CmdItem> commands;
    commands.swap(m_commands);
    for (CmdItem& command : commands)
    {
        if (command.add)
            addSubscriber(command.subscriber, false);
        else
            removeSubscriber(command.subscriber);
        m_released.push_back(command.subscriber);
    }
    m_commandsCarriedOut += commands.size();
    m_commandsDone.Broadcast();
}

void SelectReactor::addSubscriber(ISelectEventSubscriber* subscriber, bool throwIfFull)
{
    LOG4CXX_TRACE(logger(), "addSubscriber");
    const socket_t socket = subscriber->getSocket();
    const bool full = m_vectorSelectEventSubscriber.size() >= kMaxSubscribers;
    if (full || socket >= FD_SETSIZE)
    {
        if (!full)
            LOG4CXX_DEBUG(logger(), "descriptor " << socket << " is beyond what select can watch");
        if (throwIfFull)
            throw InternalException("too many open sockets", true);
        m_failed.push_back(subscriber);
        return;
    }
    subscriber->setReactor(this, now());
    m_vectorSelectEventSubscriber.push_back(subscriber);
}

void SelectReactor::removeSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "removeSubscriber");
    subscriber->setReactor(nullptr, 0);
    const auto entry =
        std::find(m_vectorSelectEventSubscriber.begin(), m_vectorSelectEventSubscriber.end(), subscriber);
    if (entry != m_vectorSelectEventSubscriber.end())
    {
        m_released.push_back(*entry);
        m_vectorSelectEventSubscriber.erase(entry);
    }
}

void SelectReactor::dropSubscriber(ISelectEventSubscriber* subscriber)
{
    subscriber->closeSocket();
    removeSubscriber(subscriber);
    m_dropped.push_back(subscriber);
}

bool SelectReactor::hasFailedSubscriber(ISelectEventSubscriber* subscriber)
{
    LOG4CXX_TRACE(logger(), "hasSubscriber");
    const auto entry = std::find(m_failed.begin(), m_failed.end(), subscriber);
    if (entry == m_failed.end())
        return false;
    m_released.push_back(*entry);
    m_failed.erase(entry);
    return true;
}

void SelectReactor::terminateSubscriber(ISelectEventSubscriber* subscriber)
{
    Common::AutoLock guard(m_lock);
    subscriber->closeSocket();
    removeSubscriber(subscriber);
    m_commandsDone.Broadcast();
}

void SelectReactor::ThreadMain()
{
    Common::PlatformThread::SetName("net.SelectReactor");
    const Common::TimeDelta selectTimeout = Common::TimeDelta::FromMilliseconds(m_selectTimeout);
    // Cycles between two sweeps; a positive interval shorter than one cycle sweeps every cycle.
    unsigned cyclesPerSweep = 0;
    if (m_deadSocketCheckInterval > 0)
        cyclesPerSweep = m_selectTimeout > 0 ? std::max(1, m_deadSocketCheckInterval / m_selectTimeout) : 1;
    unsigned cycle = 0;

    Common::AutoLock guard(m_lock);
    m_threadId = Common::PlatformThread::CurrentId();
    m_started.Broadcast();
    while (m_running)
    {
        try
        {
            processCommands();
            if (cyclesPerSweep > 0 && cycle == 0)
                clearDeadSockets(now());
            settleOutsideLock();
            if (!m_running)
                break;
            if (m_vectorSelectEventSubscriber.empty())
            {
                if (m_commands.empty())
                    m_work.Wait();
                continue;
            }
            runCycle(selectTimeout);
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "reactor cycle");
        }
        if (cyclesPerSweep > 0)
            cycle = (cycle + 1) % cyclesPerSweep;
    }
}

void SelectReactor::runCycle(const Common::TimeDelta& selectTimeout)
{
    fd_set read, write, exceptional;
    const int highest = fetchDesiredEvents(read, write, exceptional);
    int result;
    int error;
    {
        Common::AutoUnlock unlocked(m_lock);
        struct timeval timeout = selectTimeout.ToTimeVal();
        result = ::select(highest + 1, &read, &write, &exceptional, &timeout);
        error = errno;
    }
    if (result < 0)
    {
        handleSelectFailure(error);
    }
    else if (result > 0)
    {
        SubscriberList subscribers(m_vectorSelectEventSubscriber);
        Common::AutoUnlock unlocked(m_lock);
        dispatchEvents(subscribers, read, write, exceptional);
        subscribers.clear();
    }
}

int SelectReactor::fetchDesiredEvents(fd_set& read, fd_set& write, fd_set& exceptional)
{
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&exceptional);
    int highest = -1;
    SubscriberList failing;
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : m_vectorSelectEventSubscriber)
    {
        try
        {
            const socket_t socket = subscriber->getSocket();
            const EventMask events = subscriber->interestingEvents();
            if (!watchable(socket))
                continue;
            if (events & EventRead)
                FD_SET(socket, &read);
            if (events & EventWrite)
                FD_SET(socket, &write);
            if (events & EventException)
                FD_SET(socket, &exceptional);
            if (events & (EventRead | EventWrite | EventException))
                highest = std::max(highest, socket);
        }
        catch (...)
        {
            LOG4CXX_ERROR(logger(), "a subscriber failed to name its events and is being dropped");
            failing.push_back(subscriber);
        }
    }
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : failing)
    {
        if (watchable(subscriber->getSocket()))
        {
            FD_CLR(subscriber->getSocket(), &read);
            FD_CLR(subscriber->getSocket(), &write);
            FD_CLR(subscriber->getSocket(), &exceptional);
        }
        dropSubscriber(subscriber);
    }
    return highest;
}

void SelectReactor::handleSelectFailure(int error)
{
    if (error == EINTR)
        return; // a signal: the next cycle waits again
    if (error == EBADF)
    {
        const SubscriberList subscribers(m_vectorSelectEventSubscriber);
        for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : subscribers)
        {
            const socket_t socket = subscriber->getSocket();
            if (socket >= 0 && fcntl(socket, F_GETFD) == -1 && errno == EBADF)
            {
                LOG4CXX_ERROR(logger(), "descriptor " << socket << " is no longer open; its subscriber is being dropped");
                dropSubscriber(subscriber);
            }
        }
        return;
    }
    LOG4CXX_FATAL(logger(), "select returned < 0");
    const SubscriberList subscribers(m_vectorSelectEventSubscriber);
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : subscribers)
        dropSubscriber(subscriber);
}

void SelectReactor::dispatchEvents(const SubscriberList& subscribers, const fd_set& read, const fd_set& write,
                                   const fd_set& exceptional)
{
    const EventTimeStamp stamp = now();
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : subscribers)
    {
        const socket_t socket = subscriber->getSocket();
        if (!watchable(socket))
            continue; // closed by a callback earlier in this cycle
        EventMask events = 0;
        if (FD_ISSET(socket, &read))
            events |= EventRead;
        if (FD_ISSET(socket, &write))
            events |= EventWrite;
        if (FD_ISSET(socket, &exceptional))
            events |= EventException;
        if (events == 0)
            continue;
        bool keep = false;
        try
        {
            keep = subscriber->onEvents(events, stamp);
        }
        catch (...)
        {
            Common::logCaughtException(logger(), "event handling");
        }
        if (!keep)
            terminateSubscriber(subscriber);
    }
}

void SelectReactor::clearDeadSockets(EventTimeStamp now)
{
    LOG4CXX_TRACE(logger(), "clearDeadSockets");
    const EventTimeStamp timeout = static_cast<EventTimeStamp>(static_cast<int64_t>(m_deadSocketTimeout));
    const SubscriberList subscribers(m_vectorSelectEventSubscriber);
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : subscribers)
    {
        const EventTimeStamp last = subscriber->getLastEventTime();
        if (last == 0 || now <= last || now - last <= timeout)
            continue;
        if (logger()->isWarnEnabled())
        {
            const net::URI peer = FromSocketPeer(subscriber->getSocket(), "tcp");
            LOG4CXX_WARN(logger(), "clearDeadSockets: subscriber to peer '" << peer.getHost() << ":" << peer.getPort()
                                                                           << "' timed out and is being terminated");
        }
        dropSubscriber(subscriber);
    }
}

void SelectReactor::settleOutsideLock()
{
    if (m_dropped.empty() && m_released.empty())
        return;
    SubscriberList dropped, released;
    dropped.swap(m_dropped);
    released.swap(m_released);
    Common::AutoUnlock unlocked(m_lock);
    for (const Common::SmartPtr<ISelectEventSubscriber>& subscriber : dropped)
    {
        try
        {
            subscriber->onDropped();
        }
        catch (...)
        {
            LOG4CXX_ERROR(logger(), "a dropped subscriber failed while being told");
        }
    }
    dropped.clear();
    released.clear();
}

} // namespace socketio
