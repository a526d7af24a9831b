#include "socketio/SelectChannelServerBase.h"

#include "Common/Logging.h"
#include "net/IOneShotTimer.h"
#include "socketio/InternalException.h"
#include "socketio/ReactorThread.h"
#include "socketio/SelectChannelBase.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"
#include "socketio/socket_options.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace socketio {

namespace {

// The numeric text of the local end of every socket listener accepts, when listener is bound to one address; empty
// otherwise.
std::string acceptedLocal(socket_t listener, const char* scheme)
{
    const net::URI local = FromSocketLocal(listener, true, scheme);
    const std::string host = local.getHost();
    return host.empty() || host == "0.0.0.0" || host == "::" ? std::string() : local.ToString();
}

// Whether the sockets listener accepts linger to a reset on close (unknown: they may).
bool acceptedLingers(socket_t listener)
{
    struct linger value = {};
    socklen_t length = sizeof(value);
    return ::getsockopt(listener, SOL_SOCKET, SO_LINGER, &value, &length) != 0 || value.l_onoff != 0;
}

} // namespace

// An eventfd in the reactor's wait set, readable exactly while connections wait their turn, so that
// the reactor calls the server each cycle until none does. Made with the server, so that its
// descriptor is counted among the server's own from the start; holds the server from its
// registration (attach) until it leaves the reactor (stopListening).
class SelectChannelServerBase::TurnCue final : public SelectEventSubscriberBase
{
public:
    TurnCue() : SelectEventSubscriberBase(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), DeadSocketSweep::Exempt)
    {
        if (getSocket() < 0)
            throw SocketException("eventfd", false);
    }
    void attach(SelectChannelServerBase* server) { m_server = server; }
    bool attached() const { return m_server; }
    EventMask interestingEvents() override { return EventRead; }
    bool onEvents(const EventMask&, const EventTimeStamp&) override
    {
        const Common::SmartPtr<SelectChannelServerBase> server = m_server;
        if (server)
            server->handOverInTurn();
        return true;
    }
    void onDropped() override { m_server = nullptr; }
    // Readable (true) or not.
    void set(bool readable)
    {
        uint64_t value = 1;
        if (readable)
            (void)!::write(getSocket(), &value, sizeof(value));
        else
            (void)!::read(getSocket(), &value, sizeof(value));
    }
    void leave()
    {
        leaveReactor();
        closeSocket();
        m_server = nullptr;
    }

private:
    Common::SmartPtr<SelectChannelServerBase> m_server; // reactor thread, and leave
};

SelectChannelServerBase::SelectChannelServerBase(socket_t socket, const char* scheme, net::IChannelAcceptor* acceptor,
                                                 const log4cxx::LoggerPtr& logger)
    : SelectEventSubscriberBase(socket, DeadSocketSweep::Exempt),
      m_logger(logger),
      m_acceptor(acceptor),
      m_scheme(scheme),
      m_localURI(FromSocketLocal(socket, false, scheme).ToString()),
      m_acceptedLocal(acceptedLocal(socket, scheme)),
      m_acceptedLingers(acceptedLingers(socket)),
      m_acceptFailures(logger),
      m_shares(ClientShares::process()),
      m_cue(new TurnCue)
{
    SetNonBlocking(socket);
    keepSpareDescriptor();
}

SelectChannelServerBase::~SelectChannelServerBase()
{
    stopListening();
}

void SelectChannelServerBase::stopListening()
{
    leaveReactor();
    closeSocket();
    Common::SmartPtr<TurnCue> cue;
    std::deque<AcceptTurns::Waiting> waiting;
    {
        Common::AutoLock guard(m_turnsLock);
        cue = m_cue;
        m_cue = nullptr;
        waiting = m_turns.takeAll();
        m_cued = false;
    }
    if (cue)
        cue->leave();
    for (AcceptTurns::Waiting& connection : waiting)
        turnAway(connection, "the listener closed");
}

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
    // Those taken in now are handed over in turn at once; the cue brings the rest, if any.
    handOverInTurn();
    return true;
}

bool SelectChannelServerBase::acceptOne(const EventTimeStamp& now)
{
    keepSpareDescriptor();
    AcceptTurns::Waiting waiting{SocketHandle(-1), net::URI(), nullptr};
    try
    {
        waiting.socket = SocketHandle(SocketAccept(getSocket(), waiting.peer));
    }
    catch (const std::exception&)
    {
        m_acceptFailures.reportCaughtException(now);
        return false;
    }
    const socket_t accepted = waiting.socket.get();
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
    ClientShares::Admission admission;
    try
    {
        const std::string client = m_acceptor->clientOf(waiting.peer);
        admission = m_shares.admit(client);
        if (admission.place)
        {
            const Common::SmartPtr<ClientShares::Place> place = admission.place;
            waiting.place = place;
            {
                Common::AutoLock guard(m_turnsLock);
                m_turns.add(client, std::move(waiting));
            }
            const Common::SmartPtr<SelectChannelServerBase> self(this);
            place->keep([self, client, place = place.get()] { self->endWaiting(client, place); });
        }
    }
    catch (const std::exception&)
    {
        m_acceptFailures.reportCaughtException(now);
        // The socket is closed with its handle, and its place, if it took one, left with it.
    }
    if (admission.refusal)
        turnAway(waiting, admission.refusal);
    // The connection whose place it took is ended now, as it would be at its turn.
    if (admission.endTaken)
        admission.endTaken();
    return true;
}

void SelectChannelServerBase::endWaiting(const std::string& client, const ClientShares::Place* place)
{
    std::optional<AcceptTurns::Waiting> waiting;
    {
        Common::AutoLock guard(m_turnsLock);
        waiting = m_turns.remove(client, place);
    }
    if (waiting)
        turnAway(*waiting, ClientShares::kTakenAway);
}

void SelectChannelServerBase::handOverInTurn()
{
    for (int handedOver = 0; handedOver < kHandOversPerCycle; ++handedOver)
    {
        std::optional<AcceptTurns::Waiting> next;
        {
            Common::AutoLock guard(m_turnsLock);
            next = m_turns.next();
        }
        if (!next)
            break;
        m_handingOver = std::move(next->place);
        const unsigned keeps = m_handingOver ? m_handingOver->keeps() : 0;
        onAccept(next->socket.release(), next->peer);
        // Nobody holds the connection for a session to come (its acceptor refused it, or keeps no
        // places): its descriptor is no longer one a client waits with.
        if (m_handingOver && m_handingOver->keeps() == keeps)
            m_handingOver->leave();
        m_handingOver = nullptr;
    }
    cueTurns();
}

void SelectChannelServerBase::cueTurns()
{
    const Common::SmartPtr<SelectReactor> reactor = getReactor();
    Common::AutoLock guard(m_turnsLock);
    const bool waiting = !m_turns.empty();
    if (waiting == m_cued || !reactor)
        return;
    try
    {
        if (!m_cue)
            return; // the server has stopped listening
        if (!m_cue->attached())
        {
            m_cue->attach(this);
            reactor->registerSubscriber(m_cue.get());
        }
        m_cue->set(waiting);
        m_cued = waiting;
    }
    catch (const std::exception&)
    {
        // Without a cue the connections that wait are handed over at the next accept; ERROR
        // through the throttle.
        m_acceptFailures.reportCaughtException(SelectReactor::now());
    }
}

void SelectChannelServerBase::turnAway(AcceptTurns::Waiting& waiting, const char* why)
{
    // What it sent is read, so that its close is an orderly one, not a reset.
    uint64_t bytes = 0;
    char drained[4096];
    for (int reads = 0; reads < 64; ++reads)
    {
        const ssize_t got = ::recv(waiting.socket.get(), drained, sizeof(drained), MSG_DONTWAIT);
        if (got <= 0)
            break;
        bytes += static_cast<uint64_t>(got);
    }
    // An accepted socket inherits its listener's linger to a reset; a client whose connect has not
    // returned yet would read that reset as a failed connect.
    if (m_acceptedLingers)
        socketio::closeWithoutReset(waiting.socket.get());
    waiting.socket.close();
    if (waiting.place)
        waiting.place->leave();
    net::URI peer = waiting.peer;
    peer.setScheme(m_scheme);
    LOG4CXX_DEBUG(m_logger, "turned away '" << peer.ToString() << "' on " << m_localURI << ": " << why);
    try
    {
        m_acceptor->turnedAway(peer, bytes, why);
    }
    catch (...)
    {
        m_acceptFailures.reportCaughtException(SelectReactor::now());
    }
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

void SelectChannelServerBase::handOver(socket_t socket, const net::URI& peer, const ChannelMaker& makeChannel)
{
    SocketHandle owned(socket);
    Common::SmartPtr<SelectChannelBase> channel;
    try
    {
        const Common::SmartPtr<SelectReactor> reactor = getReactor();
        if (!reactor)
            throw InternalException("select reactor is no longer operational", false);
        // The channel's home from the start: its handler's timers and the connections that join it
        // (a relay's other end) run on that reactor's thread too.
        const Common::SmartPtr<SelectReactor> home = reactor->homeForAccepted();
        const std::string client = m_acceptor->clientOf(peer);
        const AcceptedSocket accepted{peer,   m_acceptedLocal,     m_acceptedLingers,
                                      client, m_handingOver.get(), home.get()};
        channel = makeChannel(owned, accepted);
        const Common::SmartPtr<net::IChannelHandler> handler(m_acceptor->accept(channel));
        if (!handler || channel->getSocket() == -1) // refused, or closed by the acceptor itself
        {
            channel->close();
            return;
        }
        channel->setChannelHandler(handler);
        // From this loop to another it is queued, not waited for: a refusal there drops the
        // channel, whose handler hears onError.
        home->registerSubscriber(channel);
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
    stopListening();
}

} // namespace socketio
