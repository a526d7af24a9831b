#include "socketio/SelectEventSubscriberBase.h"

#include "socketio/SelectReactor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace socketio {

SelectEventSubscriberBase::SelectEventSubscriberBase(socket_t socket, DeadSocketSweep sweep)
    : m_socket(socket), m_sweep(sweep), m_closeWanted(false), m_lastEventTime(0)
{
}

SelectEventSubscriberBase::~SelectEventSubscriberBase() = default;

socket_t SelectEventSubscriberBase::getSocket() const
{
    return m_closeWanted ? -1 : m_socket.get();
}

void SelectEventSubscriberBase::closeSocket()
{
    Common::AutoLock guard(m_reactorLock);
    m_closeWanted = true;
    if (!m_reactor)
        m_socket.close();
}

Common::SmartPtr<SelectReactor> SelectEventSubscriberBase::getReactor() const
{
    Common::AutoLock guard(m_reactorLock);
    return m_reactor;
}

void SelectEventSubscriberBase::setReactor(SelectReactor* reactor, const EventTimeStamp& now)
{
    Common::AutoLock guard(m_reactorLock);
    m_reactor = reactor;
    if (reactor)
        m_lastEventTime = now;
    else if (m_closeWanted)
        m_socket.close();
}

EventTimeStamp SelectEventSubscriberBase::getLastEventTime() const
{
    return m_sweep == DeadSocketSweep::Exempt ? 0 : m_lastEventTime.load();
}

void SelectEventSubscriberBase::stampEvent(const EventTimeStamp& now)
{
    m_lastEventTime = now;
}

void SelectEventSubscriberBase::leaveReactor()
{
    // Left set until the reactor clears it: meanwhile a close from another caller is handed over.
    const Common::SmartPtr<SelectReactor> reactor = getReactor();
    if (reactor)
        reactor->unregisterSubscriber(this);
}

void SelectEventSubscriberBase::interestChanged()
{
    // interestChanged takes only a leaf lock, so it may run under this leaf lock, which keeps the
    // reactor alive without a counted reference whose release could stop it here.
    Common::AutoLock guard(m_reactorLock);
    if (m_reactor)
        m_reactor->interestChanged(this);
}

socket_t SelectEventSubscriberBase::releaseSocket()
{
    return m_socket.release();
}

template <typename Use>
bool SelectEventSubscriberBase::withOpenSocket(const Use& use) const
{
    Common::AutoLock guard(m_reactorLock);
    const socket_t socket = m_closeWanted ? -1 : m_socket.get();
    if (socket == -1)
        return false;
    use(socket);
    return true;
}

bool SelectEventSubscriberBase::readEnded() const
{
    bool ended = false;
    withOpenSocket([&ended](socket_t socket) {
        // A FIN alone shows as POLLRDHUP. A reset shows POLLHUP (and POLLERR until the reactor
        // reads it): that peer has gone rather than ended its sending, and the reactor reports it
        // so.
        pollfd watched = {socket, POLLRDHUP, 0};
        ended = ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) == POLLRDHUP;
    });
    return ended;
}

int SelectEventSubscriberBase::peekSocket(int size, void* buffer) const
{
    ssize_t copied = 0;
    if (size > 0)
        withOpenSocket(
            [&](socket_t socket) { copied = ::recv(socket, buffer, size_t(size), MSG_PEEK | MSG_DONTWAIT); });
    return copied > 0 ? static_cast<int>(copied) : 0;
}

void SelectEventSubscriberBase::acknowledgeNow() const
{
    withOpenSocket([](socket_t socket) {
        // The option sends an acknowledgement that is due at once and lasts only until the system
        // delays one again; a socket that is no TCP socket refuses it, which changes nothing.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
    });
}

} // namespace socketio
