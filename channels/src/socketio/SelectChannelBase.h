// What every channel on the select reactor keeps alike: its end points, its handler, and the one
// report of its end to that handler.
#pragma once

#include "Common/SmartPtr.h"
#include "net/EndNotice.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IClientPlace.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "socketio/SelectEventSubscriberBase.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <optional>
#include <string>

namespace net {
class URI;
}

namespace socketio {

// What the channel server that accepted a socket knows of it, so that its channel asks the system nothing more: the
// peer as accept named it, the text of the local end when the listening socket names it (one bound to one address;
// empty: the channel reads it from the socket), whether the socket lingers to a reset on close, as it inherited
// from its listening socket, the client whose turns the channel's events take until the connection above is
// established (its acceptor's clientOf; empty: none), the place the connection holds among those not handed a
// session yet (null: none), and the reactor the channel is handed to (SelectReactor::homeForAccepted).
struct AcceptedSocket
{
    const net::URI& peer;
    const std::string& local;
    bool lingers;
    const std::string& client;
    net::IClientPlace* place;
    SelectReactor* home;
};

// Implements the end-point texts, the handler slot, close and the reactor's drop once for every
// byte channel over a connected socket; a channel adds its event handling, recv and send, and the
// release of its connection.
//
// The handler hears at most one onClose or onError (tellHandler), on the reactor thread. A local
// close tells it nothing; a drop by the reactor tells it onError.
class SelectChannelBase : public net::IChannel,
                          public SelectEventSubscriberBase,
                          public net::IReadDataStream,
                          public net::IWriteDataStream
{
public:
    // net::IChannel
    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    void close() override;
    void closeGracefully() override;
    net::IWriteDataStream* getWriteDataStream() override;
    void notifyInterestChanged() override;
    net::IChannelHandler* getChannelHandler() const override;
    void setChannelHandler(net::IChannelHandler* handler) override;
    bool peerEndedSending() override { return readEnded(); }
    int peekReceived(int size, void* buffer) override { return peekSocket(size, buffer); }
    void acknowledgeReceived() override { acknowledgeNow(); }
    // An accepted channel's events take their client's turns no more.
    void markEstablished() override { m_takesTurns = false; }
    // Left as the channel closes or its reactor drops it.
    net::IClientPlace* clientPlace() const override { return m_place.get(); }
    Common::SmartPtr<net::IReactor> drivenBy() const override;

    // socketio::ISelectEventSubscriber: releases the connection and tells the handler onError
    // unless the owner closed the channel.
    void onDropped() override;
    // Lets go of the handler: no callback comes any more, and a handler that holds this channel (a
    // channel layered on it, still closing) would otherwise keep the two alive for good. Before
    // that, on the stopping thread, the handler writes once more what it has queued, without
    // waiting, and the socket is set to close without a reset: a stopped reactor is an orderly stop.
    void onReactorStopped() override;
    // An accepted channel's client, until the connection above is established: what the peer
    // makes the reactor do before then (its TLS handshake, its WebSocket upgrade, the bytes ahead
    // of its request) waits for that client's turn.
    const std::string* turnsClient() const override { return m_takesTurns ? &m_turnsClient : nullptr; }

protected:
    enum class Ending
    {
        PeerClosed,
        Failed
    };

    // Takes the connected socket and puts it into non-blocking mode; the end points are read from it under scheme
    // (numeric hosts). An accepted socket (accepted given) is non-blocking already (SocketAccept), and its ends are
    // the ones accepted names: a peer that reset its connection at once is no longer named by the socket, and every
    // line about the connection names its peer. Logs on logger.
    SelectChannelBase(socket_t socket, const char* scheme, const log4cxx::LoggerPtr& logger,
                      const AcceptedSocket* accepted = nullptr);
    ~SelectChannelBase() override;

    // Frees what the connection holds and closes the socket; called once the channel left its
    // reactor, by close, closeGracefully and onDropped, and by the channel itself when it ends.
    virtual void releaseConnection() = 0;

    // The events the handler asks for, for interestingEvents: reading while it wants to read (once
    // the input ended, the exceptional events instead), writing while it has data or a send left bytes behind
    // (awaitWritable). A handler that throws is logged, and the channel fails at its next event (failed() then asks for
    // both events to get one soon). Under the reactor's lock.
    EventMask handlerEvents();
    // hasDataToWrite or wantsToRead threw: the next event ends the channel.
    bool failed() const { return m_failed; }
    // The handler's onClose or onError, unless it has been told already; may throw what it throws.
    void tellHandler(Ending ending);
    // tellHandler(Ending::Failed) for callbacks that must not throw: what the handler throws is
    // logged.
    void tellHandlerOfError();
    // After a send that left bytes behind: writability is watched until the next onWrite, whatever
    // hasDataToWrite says, and the reactor is woken. A sender on another thread wakes the reactor
    // inside send, before its handler can have recorded the bytes that remain; the flag keeps that
    // wake-up from finding nothing to wait for. Any thread.
    void awaitWritable();
    // The socket took bytes again: from here on the handler's hasDataToWrite speaks alone. Reactor
    // thread, before onWrite.
    void writableSeen() { m_sendLeftBytes = false; }
    const std::string& description() const { return m_description; }
    // The socket's close, whoever makes it, ends the connection in order: what has been sent still
    // reaches the peer, whatever the linger option says (turned off when the socket may linger).
    void closeWithoutReset();
    // The peer has ended its sending: asks the handler whether it keeps the channel half-closed
    // (IChannelHandler::onInputEnded). When it does, the channel is read no more from now on: it
    // watches for an error or a hang-up (as exceptional events) and, while the handler writes, for
    // writability. Reactor thread; may throw what the handler throws.
    bool keptHalfClosed();
    bool inputEnded() const { return m_inputEnded; }
    // After a callback of a half-closed channel: a handler that took it over meanwhile (a handshake
    // hands on to its connection inside onWrite) is asked in its turn, once. false when one does not
    // keep the channel (the caller ends it: onClose); true otherwise, also when a handler closed it.
    // Reactor thread; may throw what the handler throws.
    bool handlersKeepHalfClosed();
    // How the events of a half-closed channel end it, if they do. Nothing more comes from the peer,
    // so an exceptional event on its socket is a reset (Failed, its error logged at DEBUG), both
    // directions ended (PeerClosed), or urgent data sent before the end, which is dropped so that it
    // does not wake the reactor again (none). The caller ends the channel and tells the handler the
    // ending (tellHandler); with none, the channel goes on. Reactor thread.
    std::optional<Ending> halfClosedEnding(const EventMask& events);
    // The handler, held by the caller for a callback (a replaced handler stays alive until then).
    Common::SmartPtr<net::IChannelHandler> currentHandler() const { return m_handler; }

private:
    // Leaves the reactor, then releases the connection; graceful turns linger off first.
    void closeChannel(bool graceful);
    // The connection ends: its descriptor is no client's any more.
    void leavePlace();

    const log4cxx::LoggerPtr m_logger;
    Common::SmartPtr<net::IChannelHandler> m_handler;
    const std::string m_localURI;
    const std::string m_remoteURI;
    const std::string m_description;
    const bool m_mayLinger; // its linger option may be on: a close without reset turns it off
    const std::string m_turnsClient;
    std::atomic<bool> m_takesTurns;
    const Common::SmartPtr<net::IClientPlace> m_place;
    const Common::SmartPtr<SelectReactor> m_home; // an accepted channel's; null for one opened
    std::atomic<bool> m_closedLocally;
    std::atomic<bool> m_failed;
    net::EndNotice m_endNotice;
    std::atomic<bool> m_sendLeftBytes;
    std::atomic<bool> m_inputEnded{false};
    // Counts the handlers set, so that one set after the input ended is asked about it too.
    std::atomic<unsigned> m_handlerGeneration{0};
    unsigned m_askedHandler = 0; // reactor thread
};

} // namespace socketio
