#include "socketio/SelectChannelBase.h"

#include "Common/Logging.h"
#include "net/URI.h"
#include "socketio/SelectReactor.h"
#include "socketio/Socket.h"
#include "socketio/SocketException.h"
#include "socketio/socket_options.h"

#include <sys/socket.h>

namespace socketio {

namespace {

std::string localText(socket_t socket, const char* scheme, const AcceptedSocket* accepted)
{
    if (accepted && !accepted->local.empty())
        return accepted->local;
    return FromSocketLocal(socket, true, scheme).ToString();
}

std::string peerText(socket_t socket, const char* scheme, const AcceptedSocket* accepted)
{
    if (!accepted)
        return FromSocketPeer(socket, scheme).ToString();
    return accepted->peer.ToStringAs(scheme);
}

} // namespace

SelectChannelBase::SelectChannelBase(socket_t socket, const char* scheme, const log4cxx::LoggerPtr& logger,
                                     const AcceptedSocket* accepted)
    : SelectEventSubscriberBase(socket, DeadSocketSweep::Applies),
      m_logger(logger),
      m_localURI(localText(socket, scheme, accepted)),
      m_remoteURI(peerText(socket, scheme, accepted)),
      m_description(m_localURI + " <-> " + m_remoteURI),
      m_mayLinger(!accepted || accepted->lingers),
      m_turnsClient(accepted ? accepted->client : std::string()),
      m_takesTurns(!m_turnsClient.empty()),
      m_place(accepted ? accepted->place : nullptr),
      m_home(accepted ? accepted->home : nullptr),
      m_closedLocally(false),
      m_failed(false),
      m_sendLeftBytes(false)
{
    if (!accepted)
        SetNonBlocking(socket);
}

SelectChannelBase::~SelectChannelBase()
{
    LOG4CXX_TRACE(m_logger, "dtor[" << m_description << "]");
}

const char* SelectChannelBase::getLocalURI() const
{
    return m_localURI.c_str();
}

const char* SelectChannelBase::getRemoteURI() const
{
    return m_remoteURI.c_str();
}

const char* SelectChannelBase::ToString() const
{
    return m_description.c_str();
}

Common::SmartPtr<net::IReactor> SelectChannelBase::drivenBy() const
{
    if (m_home)
        return m_home.get();
    return getReactor().get();
}

void SelectChannelBase::close()
{
    closeChannel(false);
}

void SelectChannelBase::closeGracefully()
{
    closeChannel(true);
}

void SelectChannelBase::closeChannel(bool graceful)
{
    LOG4CXX_DEBUG(m_logger, "close[" << m_description << "]()");
    m_closedLocally = true;
    // From another thread this returns once the reactor no longer watches the socket.
    leaveReactor();
    // Out of the reactor, nobody else closes the socket.
    if (graceful)
        closeWithoutReset();
    releaseConnection();
    leavePlace();
}

void SelectChannelBase::leavePlace()
{
    if (m_place)
        m_place->leave();
}

void SelectChannelBase::closeWithoutReset()
{
    // A linger of 0 would reset the connection and drop what the system has not sent yet.
    if (getSocket() == -1 || !m_mayLinger)
        return;
    socketio::closeWithoutReset(getSocket());
}

net::IWriteDataStream* SelectChannelBase::getWriteDataStream()
{
    return this;
}

void SelectChannelBase::notifyInterestChanged()
{
    interestChanged();
}

net::IChannelHandler* SelectChannelBase::getChannelHandler() const
{
    return m_handler.get();
}

void SelectChannelBase::setChannelHandler(net::IChannelHandler* handler)
{
    LOG4CXX_TRACE(m_logger, "setChannelHandler");
    m_handler = handler;
    ++m_handlerGeneration;
    // The new handler may want other events than the old one.
    interestChanged();
}

EventMask SelectChannelBase::handlerEvents()
{
    if (m_failed)
        return EventRead | EventWrite; // an event soon, which ends the channel
    // A half-closed channel is read no more: a readable end of stream would wake the reactor for
    // ever. An error or a hang-up still shows as an exceptional event.
    const EventMask reading = m_inputEnded ? EventException : EventRead;
    if (!m_handler)
        return reading;
    try
    {
        EventMask events = m_inputEnded || m_handler->wantsToRead() ? reading : 0;
        if (m_sendLeftBytes || m_handler->hasDataToWrite())
            events |= EventWrite;
        return events;
    }
    catch (...)
    {
        Common::logCaughtException(m_logger, "hasDataToWrite[" + m_description + "]");
    }
    m_failed = true;
    return EventRead | EventWrite;
}

void SelectChannelBase::awaitWritable()
{
    m_sendLeftBytes = true;
    interestChanged();
}

bool SelectChannelBase::keptHalfClosed()
{
    const Common::SmartPtr<net::IChannelHandler> handler = m_handler;
    // Noted before it is asked: a handler it sets meanwhile is asked in its turn.
    m_askedHandler = m_handlerGeneration;
    if (!handler || !handler->onInputEnded())
        return false;
    m_inputEnded = true;
    interestChanged();
    return true;
}

bool SelectChannelBase::handlersKeepHalfClosed()
{
    while (getSocket() != -1 && m_inputEnded && m_askedHandler != m_handlerGeneration)
    {
        if (!keptHalfClosed())
            return false;
    }
    return true;
}

std::optional<SelectChannelBase::Ending> SelectChannelBase::halfClosedEnding(const EventMask& events)
{
    if ((events & EventException) == 0)
        return std::nullopt;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(getSocket(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
    {
        LOG4CXX_DEBUG(m_logger, "half-closed[" << m_description << "]: " << SocketException::describe("recv", error));
        return Ending::Failed;
    }
    char urgent;
    if (::recv(getSocket(), &urgent, 1, MSG_OOB) != 1)
        return Ending::PeerClosed; // nothing can be read or written any more
    return std::nullopt;
}

void SelectChannelBase::tellHandler(Ending ending)
{
    m_endNotice.tell(m_handler, ending == Ending::PeerClosed);
}

void SelectChannelBase::tellHandlerOfError()
{
    m_endNotice.tellFailure(m_handler, m_logger, m_description);
}

void SelectChannelBase::onReactorStopped()
{
    const Common::SmartPtr<net::IChannelHandler> handler = m_handler;
    m_handler = nullptr;
    // The reactor stops in order (its owner stops it): the peer reads the end of the stream, not a
    // reset, whenever the socket closes, and what the handler still had queued for it (a WebSocket
    // close frame written meanwhile) goes first, as far as the socket takes it now.
    closeWithoutReset();
    leavePlace();
    if (handler && getSocket() != -1)
    {
        try
        {
            if (handler->hasDataToWrite())
                handler->onWrite(this);
        }
        catch (...)
        {
            Common::logCaughtException(m_logger, "onWrite[" + m_description + "] as the reactor stopped");
        }
    }
    // The handler goes here, after the field is clear: its destructor may close this channel.
}

void SelectChannelBase::onDropped()
{
    releaseConnection();
    leavePlace();
    if (!m_closedLocally)
        tellHandlerOfError();
}

} // namespace socketio
