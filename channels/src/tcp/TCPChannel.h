// One connected TCP socket as a channel driven by the select reactor.
#pragma once

#include "socketio/SelectChannelBase.h"

#include <sys/types.h>

#include <atomic>

namespace tcp {

// Owns its socket (non-blocking from construction on) and closes it exactly once: by close(), by
// the reactor when the channel ends, or when the channel is destroyed.
//
// The handler hears at most one onClose or onError, on the reactor thread: when the peer closes,
// when reading fails, when a handler callback throws (caught here, logged at ERROR), or when the
// reactor drops the channel (silent too long, refused). A local close() tells it nothing. send and
// recv are single system calls without a lock of their own (send may also wake the reactor).
//
// When the peer ends its sending, the handler may keep the channel half-closed (onInputEnded): it
// is read no more and goes on writing until the handler closes it, a write fails or the peer
// resets the connection. Otherwise the channel ends (onClose), its socket closed without a reset,
// whatever the linger option says: the peer may still read what it was sent.
//
// A readable socket goes straight to the handler's onRead: the channel learns that the peer closed,
// or that reading failed, from what the handler's own reads met, so a packet costs no extra system
// call. Only when onRead read nothing does the channel look at the socket itself (a one-byte peek).
class TCPChannel final : public socketio::SelectChannelBase
{
public:
    // Takes the connected socket; local and remote URIs are read from it, but for an accepted
    // socket, whose channel server names them (socketio::AcceptedSocket).
    explicit TCPChannel(socketio::socket_t socket, const socketio::AcceptedSocket* accepted = nullptr);

    // socketio::ISelectEventSubscriber (the rest is SelectChannelBase's)
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;

    // net::IReadDataStream: one recv, result unchanged (-1 also when nothing can be read now).
    int recv(int size, void* buffer) override;
    // As recv, with the pieces in one recvmsg; at most the first kMaxGather pieces are offered.
    int recvScatter(const net::IReadDataStream::Piece* pieces, int count) override;
    // FIONREAD: the bytes the socket holds; -1 when it cannot tell.
    long readyBytes() override;
    // The socket's receive low-water mark (SO_RCVLOWAT), up to kMaxAwaited bytes: the system then
    // neither wakes the reactor nor calls the socket readable for fewer (unless the peer ended or
    // the socket's buffer is full), so a large body costs a read event per run of that size
    // instead of one per segment. A system call only when the mark changes. Reading side only.
    void awaitBytes(long count) override;
    // The last event, or while bytes are awaited the last sweep that found the socket holding
    // more of them than the sweep before: a peer still sending what its reader awaits is not
    // silent although it wakes nobody. Any thread (the reactor's sweep).
    socketio::EventTimeStamp getLastEventTime() const override;
    // shutdown for writing; false when the system refuses it (the connection has ended) or the
    // channel is closed.
    bool shutdownOutput() override;
    // net::IWriteDataStream: one send without SIGPIPE; 0 when it would block. When it leaves bytes
    // behind, the channel watches writability until the next onWrite, and on another thread than
    // the reactor's it wakes the reactor, so that onWrite follows as soon as the socket takes more.
    int send(int size, const void* data) override;
    // As send, with the pieces in one sendmsg; at most the first kMaxGather pieces are offered.
    int sendGather(const net::IWriteDataStream::Piece* pieces, int count) override;

    // The socket moves bytes straight to and from pipes (splice), where the process ignores
    // SIGPIPE: one system call to look.
    bool splicesThroughPipes() const override;
    // One splice from the socket into pipe, result as recv's.
    int spliceInto(int pipe, int size) override;
    // One splice from pipe into the socket, result as send's (SIGPIPE is the process's to ignore).
    int spliceFrom(int pipe, int size) override;

    // The most pieces one sendGather or recvScatter hands to the system.
    static constexpr int kMaxGather = 128;
    // The most bytes awaitBytes lets the socket gather before it wakes the reactor.
    static constexpr int kMaxAwaited = 1 << 20;

private:
    enum class Callback
    {
        None,
        Read,
        Write,
        Close,
        Error
    };

    void releaseConnection() override;
    // Reactor thread; may throw what the handler throws, with current naming the callback.
    bool handleEvents(const socketio::EventMask& events, Callback& current);
    void callOnWrite(Callback& current);
    // SelectChannelBase::keptHalfClosed, with current naming the callback.
    bool keptHalfClosed(Callback& current);
    // SelectChannelBase::handlersKeepHalfClosed; a handler that does not keep the channel ends it
    // (onClose). false when the channel ended.
    bool askNewHandlerAboutInputEnd(Callback& current);
    // The events of a half-closed channel: its end (a reset: onError; both directions ended:
    // onClose), and writability for the handler.
    bool handleHalfClosed(const socketio::EventMask& events, Callback& current);
    // The result of one send or sendmsg that was offered offered bytes, errno still its own.
    int sendResult(ssize_t sent, long offered);
    // Notes what one recv or recvmsg offered offered bytes met, errno still its own; returns it.
    int noteReceived(ssize_t received, long offered);
    // After onRead: whether the handler read, and what its reads met; cleared before each onRead.
    // Atomic, as a recv may also come from another thread than the reactor's.
    std::atomic<bool> m_readSeen{false};
    std::atomic<bool> m_peerEnded{false};
    std::atomic<int> m_readError{0};
    // The low-water mark the socket has now; set by the reading side only.
    std::atomic<int> m_awaited{1};
    // What the socket held at the last sweep while bytes were awaited, and when that last grew.
    mutable std::atomic<long> m_heldAtSweep{0};
    mutable std::atomic<socketio::EventTimeStamp> m_heldGrewAt{0};
};

} // namespace tcp
