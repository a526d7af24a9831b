#include "socketio/SelectChannelServerBase.h"

#include "Common/Logging.h"
#include "net/IOneShotTimer.h"
#include "socketio/InternalException.h"
#include "socketio/ReactorThread.h"
#include "socketio/SelectChannelBase.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"

#include <fcntl.h>

#include <cerrno>

namespace socketio {

SelectChannelServerBase::SelectChannelServerBase(socket_t socket, const char* scheme, const socket_options& options,
                                                 const log4cxx::LoggerPtr& logger)
    : SelectEventSubscriberBase(socket, DeadSocketSweep::Exempt),
      m_logger(logger),
      m_options(options),
      m_localURI(FromSocketLocal(socket, false, scheme).ToString()),
      m_acceptFailures(logger)
{
    SetNonBlocking(socket);
    keepSpareDescriptor();
}

SelectChannelServerBase::~SelectChannelServerBase() = default;

const char* SelectChannelServerBase::getLocalURI() const
{
    return m_localURI.c_str();
}

EventMask SelectChannelServerBase::interestingEvents()
{
    if (m_resumeAt != 0 && SelectReactor::now() < m_resumeAt)
        return 0;
    m_resumeAt = 0;
    return EventRead;
}

EventTimeStamp SelectChannelServerBase::nextDeadline()
{
    return m_resumeAt;
}

bool SelectChannelServerBase::onEvents(const EventMask& events, const EventTimeStamp& now)
{
    LOG4CXX_TRACE(m_logger, "OnEvents(" << events << ")");
    if (!(events & EventRead))
    {
        LOG4CXX_WARN(m_logger, "unexpected event ... " << events << " on " << m_localURI);
        return false;
    }
    for (int accepts = 0; accepts < kAcceptsPerEvent && acceptOne(now); ++accepts)
    {
    }
    return true;
}

bool SelectChannelServerBase::acceptOne(const EventTimeStamp& now)
{
    keepSpareDescriptor();
    net::URI peer = net::URI::FromString("tcp://");
    socket_t accepted;
    try
    {
        accepted = SocketAccept(getSocket(), peer);
    }
    catch (const std::exception&)
    {
        m_acceptFailures.reportCaughtException(now);
        return false;
    }
    if (accepted < 0)
    {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return false; // the queue is empty
        if (error == ECONNABORTED || error == EINTR)
            m_acceptFailures.report(log4cxx::Level::getDebug(), now, "onAccept: the pending connection went away");
        else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            backOff(error, now);
        else
            m_acceptFailures.report(log4cxx::Level::getWarn(), now,
                                    "onAccept on new socket failed ... " + SocketException::describe("accept", error));
        return false;
    }
    onAccept(accepted, peer);
    return true;
}

void SelectChannelServerBase::backOff(int error, EventTimeStamp now)
{
    ASSERT_ON_REACTOR_THREAD();
    const std::string pausing = ", not accepting for " + std::to_string(kBackOffMilliseconds) + " ms";
    m_acceptFailures.report(log4cxx::Level::getWarn(), now,
                            "onAccept on new socket failed ... " + SocketException::describe("accept", error),
                            pausing.c_str());
    m_resumeAt = SelectReactor::deadlineAfter(kBackOffMilliseconds);
    const uint64_t pause = ++m_pauses;
    m_spare.reset(); // the timer's descriptor
    try
    {
        const Common::SmartPtr<SelectChannelServerBase> self(this);
        const Common::SmartPtr<net::IOneShotTimer> timer =
            net::IOneShotTimer::create(kBackOffMilliseconds, [self, pause] { self->resume(pause); });
        const Common::SmartPtr<SelectReactor> reactor = getReactor();
        if (reactor)
            timer->start(reactor.get());
    }
    catch (const std::exception& e)
    {
        // Not an ERROR each time: the pause still ends, only later.
        LOG4CXX_DEBUG(m_logger, "no timer for the accept back-off: " << e.what());
    }
}

void SelectChannelServerBase::resume(uint64_t pause)
{
    ASSERT_ON_REACTOR_THREAD();
    if (pause == m_pauses)
    {
        m_resumeAt = 0;
        interestChanged();
    }
}

void SelectChannelServerBase::keepSpareDescriptor()
{
    if (!m_spare)
        m_spare.emplace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (m_spare->get() < 0)
        m_spare.reset();
}

void SelectChannelServerBase::handOver(socket_t socket, const net::URI& peer, net::IChannelAcceptor& acceptor,
                                       const ChannelMaker& makeChannel)
{
    SocketHandle owned(socket);
    Common::SmartPtr<SelectChannelBase> channel;
    try
    {
        channel = makeChannel(owned, peer);
        const Common::SmartPtr<net::IChannelHandler> handler(acceptor.accept(channel));
        if (!handler || channel->getSocket() == -1) // refused, or closed by the acceptor itself
        {
            channel->close();
            return;
        }
        channel->setChannelHandler(handler);
        const Common::SmartPtr<SelectReactor> reactor = getReactor();
        if (!reactor)
            throw InternalException("select reactor is no longer operational", false);
        reactor->registerSubscriber(channel);
        return;
    }
    catch (...)
    {
        m_acceptFailures.reportCaughtException(SelectReactor::now());
    }
    // Releases the connection; the handler the acceptor gave, if any, learns that its channel is gone.
    if (channel)
        channel->onDropped();
}

void SelectChannelServerBase::onDropped()
{
    LOG4CXX_ERROR(m_logger, "channel server '" << m_localURI << "' was dropped by the reactor and no longer listens");
}

} // namespace socketio
