// A WebSocket connection carried over another, already connected channel ("tcp" or "ssl").
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "Common/ThreadSafety.h"
#include "net/EndNotice.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IClientPlace.h"
#include "net/IOneShotTimer.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "websocket/PayloadQueue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace socketio {
class SelectReactor;
class socket_options;
} // namespace socketio

namespace websocket {

class ProtocolSession;

// Speaks WebSocket over the channel below it (the underlying channel), whose handler it is: the
// reactor delivers the underlying channel's events here, and the WebSocket bytes go into its write
// stream. To its own user it is a byte channel: every send becomes binary messages of at most
// maxMessageSize payload bytes, the payloads of received binary messages are handed out by recv as
// one stream, text messages are dropped. The protocol itself is websocketpp's over its iostream
// transport.
//
// Roles: a client is made by the "ws"/"wss" transports' openChannel2 and runs open(); a server is
// made by WebSocketChannelServer for every accepted connection and runs accept().
//
// Threads and locks: one channel lock (with one condition variable for the handshake waits) covers
// the protocol library, the queues and the underlying write stream. The library calls the channel's
// protocol callbacks from inside the channel's own calls into it, so they run under the lock and
// take nothing more than the leaf handler lock; the lock is never taken twice by one thread. open, close,
// send and setChannelHandler run on user threads; accept and every callback of the underlying
// channel on the reactor thread. Frame bytes are written into the underlying channel only on the
// reactor thread; bytes produced on any other thread are queued and the reactor is woken to drain
// them in onWrite, so the underlying channel (a TLS session above all) is used by one thread.
// The user's handler is called on the reactor thread without the channel lock (IChannelHandler's
// contract), and no underlying channel is closed while the lock is held.
//
// The handler hears at most one onClose or onError: onClose when the peer closed with status 1000,
// onError for any other status, when the connection below ended without a close frame (1006), when
// a server's opening handshake failed, was refused (400, 426) or did not complete within 5 s, and
// when the frames queued for the peer passed their bound. A local close() tells it nothing.
//
// The peer's close frame ends both directions: it is answered at once (RFC 6455 asks for that as
// soon as practical, and the library answers it as it reads it) and nothing more can be sent, but
// peerEndedSending tells from then on that the peer ended its sending, also before the payloads
// read with it reach the handler, and already while the frame waits unread right behind what was
// read (its first byte, where a frame begins). A peer whose stream below ends without a close frame (a FIN, or a
// TLS close notification) while the connection is open has ended its sending only: the handler is
// asked whether it keeps the channel half-closed (IChannelHandler::onInputEnded, once it has taken
// the payloads that came before), and while it does, what it sends still goes to the peer; its
// close() then ends the connection as soon as the close frame is written, as no answer to it can
// come.
//
// What a peer makes the channel hold is bounded: reading from below stops while the handler does
// not want to read (wantsToRead) or a read's worth of payload waits for it; the frame bytes queued
// for the underlying channel (data, pongs, close frames) never pass the send limit (at least 4096
// bytes), past which the connection fails; a server takes messages of at most
// kUnestablishedMessageLimit bytes until markEstablished, and of kMessageLimit from then on (a
// client always of kMessageLimit); a larger one fails the connection (close status 1009) as soon
// as its frame header announces it. Until markEstablished a server's peer may also send no more
// than kUnestablishedFrameBytes of frames in all, control frames, headers and payloads alike (a
// peer that pings without end before its request would cost the reactor without bound): the frame
// that would pass them fails the connection the same way. No close waits for the peer: the opening handshake of a
// server and every closing handshake are bounded by a timer on the reactor of the underlying channel, which ends the
// connection after kHandshakeTimeoutMilliseconds.
class WSChannel : public net::IChannel,
                  public net::IChannelHandler,
                  public net::IReadDataStream,
                  public net::IWriteDataStream
{
public:
    // How long open waits in the transports, and the bound of every closing handshake.
    static constexpr int kHandshakeTimeoutMilliseconds = 5000;
    // The largest message a peer may send: before the connection above is established (a server's
    // peer is unknown until then: as much as one handshake object), and after it.
    static constexpr size_t kUnestablishedMessageLimit = 65536;
    static constexpr size_t kMessageLimit = 64 * 1024 * 1024;
    // What a server's peer may send in frames before markEstablished: one handshake object in one
    // frame (its header at most 14 bytes), or less in more frames.
    static constexpr size_t kUnestablishedFrameBytes = kUnestablishedMessageLimit + 14;

    // maxPendingBytes: the bound of the frame bytes waiting for the underlying channel; send takes
    // nothing once they come within a few control frames of it (0: send always answers 0).
    // receiveBufferSize: the size of one read from the underlying channel (at least 15), and of
    // the payload that may wait for the handler before reading stops. secure: the underlying
    // channel is TLS ("wss"). server: the role. Count 0.
    WSChannel(size_t maxPendingBytes, size_t receiveBufferSize, bool secure, bool server, size_t maxMessageSize);
    // The channel both creators make: the options' send-buffer size as the send limit, their
    // receive-buffer size as the read size, messages of at most 65536 payload bytes.
    static Common::SmartPtr<WSChannel> create(const socketio::socket_options& options, bool secure, bool server);
    ~WSChannel() override;

    // Client role, user thread. The caller has made this channel the handler of channel already.
    // Runs the opening handshake for uri over channel and waits for its end at most timeoutMs.
    // Throws websocket::InternalException: "unable to connect:<reason>" for a URI the library
    // refuses, "timeout while waiting for connection handshake to complete with '<uri>'", or the
    // library's reason (and " : " and the HTTP reason phrase) for a refused handshake; channel is
    // then closed and dropped.
    void open(net::IChannel* channel, const char* uri, int timeoutMs);
    // Server role, reactor thread, before the channel is the handler of underlyingChannel, which
    // is about to join reactor (null: no reactor drives it, a test's double). Starts the server
    // side of the handshake and returns; the request arrives through onRead, and a handshake not
    // complete after kHandshakeTimeoutMilliseconds fails (timed on reactor). Keeps the channel
    // alive by a reference of its own until underlyingChannel calls it for the first time.
    // Throws websocket::InternalException (underlyingChannel closed and dropped then).
    void accept(net::IChannel* underlyingChannel, socketio::SelectReactor* reactor);
    // Server role, before accept: takes the end points of underlyingChannel as its own (the local
    // one with this channel's scheme), so that whoever is asked to accept the channel knows its
    // peer, and its place (clientPlace). accept takes the end points again.
    void nameEndPoints(const net::IChannel& underlyingChannel);

    // net::IChannel. Texts are empty until open, nameEndPoints or accept. A server's local URI gains the path
    // (and query) the client asked for when the opening handshake completes, before any payload
    // reaches the handler: that is the resource a WebSocket client names, since its URI's path
    // travels in the upgrade request, not in the bytes above it.
    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    // Forgets the handler, sends the close frame (1000, "close") and returns at once, on any
    // thread: the reactor of the underlying channel reads the peer's answer and closes the
    // underlying channel then, or after kHandshakeTimeoutMilliseconds without one. A connection not
    // open (yet) ends at once. A second call does nothing more. Never throws: a failure is logged
    // at WARN and ends the connection.
    void close() override;
    // A server's peer may send messages of kMessageLimit from now on (also when called before
    // accept), and the underlying channel is told too. Any thread.
    void markEstablished() override;
    // The peer's close frame has arrived, read or waiting below (and stays told once the
    // connection has ended), or the stream below has ended, read or not. Any thread: takes the
    // channel lock, under which it looks at the bytes below (net::IChannel::peekReceived).
    bool peerEndedSending() override;
    // Its end is a close frame, or the end of the connection below: both directions end.
    bool peerStoppedReading() override { return peerEndedSending(); }
    // Passed to the channel below. Any thread: takes the channel lock.
    void acknowledgeReceived() override;
    // Set on the reactor thread once the library has failed the connection (1009) for a message
    // past the limit; its error line is then DEBUG only, as the handler gives the record.
    bool refusedOversizedMessage() const override { return m_refusedOversized; }
    // A server's opening handshake (the "WebSocket upgrade"), with the bytes read until it ended
    // and, when it failed of itself, why (the library's reason and the status it answered, or
    // "not complete in 5000 ms"); while the peer has sent it nothing, the channel below's opening
    // (a TLS handshake), as it stood when that channel ended. Any thread; takes the channel lock.
    net::ChannelOpening opening() const override;
    // The channel below's, as nameEndPoints found it: one connection, one place.
    net::IClientPlace* clientPlace() const override { return m_place.get(); }
    Common::SmartPtr<net::IReactor> drivenBy() const override;
    net::IWriteDataStream* getWriteDataStream() override;
    void notifyInterestChanged() override;
    net::IChannelHandler* getChannelHandler() const override;
    // Any thread. Payloads that arrived before a handler was set are offered to it at once.
    void setChannelHandler(net::IChannelHandler* handler) override;

    // net::IChannelHandler, called by the underlying channel on the reactor thread.
    // hasDataToWrite and wantsToRead only answer (atomics, the handler's own answers).
    bool hasDataToWrite() override;
    bool wantsToRead() override;
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;
    // The stream below has ended without a close frame: keeps it half-closed while the connection
    // is open and the handler keeps this channel half-closed (asked once it has taken the payloads
    // queued before the end); false otherwise, and then onClose follows.
    bool onInputEnded() override;

    // net::IReadDataStream: up to size queued payload bytes; 0 when none is queued.
    int recv(int size, void* buffer) override;
    // net::IWriteDataStream: frames up to size bytes as binary messages and returns how many it
    // took; 0 while the queued frame bytes leave no room; -1 once the connection is not open or
    // closing. Never waits for the network. Any thread.
    int send(int size, const void* data) override;

    // Whether the WebSocket connection is open.
    bool isAlive() const { return m_alive; }

private:
    enum class Ending
    {
        None,
        Closed,
        Failed
    };

    // open and accept up to their waits' end; throw what they meet.
    void openLocked(const Common::SmartPtr<net::IChannel>& given, const char* uri, const std::string& shownURI,
                    int timeoutMs) REQUIRES(m_lock);
    // Returns the opening handshake's timer, for startDeadline.
    Common::SmartPtr<net::IOneShotTimer> acceptLocked(const Common::SmartPtr<net::IChannel>& given,
                                                      socketio::SelectReactor* reactor) REQUIRES(m_lock);
    // Wires the library's callbacks to the channel; once, from the constructor.
    void installHandlers() REQUIRES(m_lock);
    // Builds the texts from the underlying channel's local URI and remote.
    // The URIs and description from the end points of the connection below (local) and the peer's.
    void constructURIs(const char* localURI, const char* remoteURI) REQUIRES(m_lock);
    // The description for log lines from the two URIs: of the local one, which a client's resource
    // ends, its path and query names only (Common::Redaction::escapeClientUriForLog).
    void describeEndPoints() REQUIRES(m_lock);
    // The failure path of open and accept, once the lock is let go: closes the given channel
    // and throws failure on (a websocketpp::exception as websocket::InternalException).
    [[noreturn]] void abandonStart(const Common::SmartPtr<net::IChannel>& given, std::exception_ptr failure)
        EXCLUDES(m_lock);
    // onClose and onError: the connection ends with the channel below it.
    void underlyingChannelEnded(const char* label) EXCLUDES(m_lock);
    // Ends the connection at once (end of input to the library).
    void terminateConnection() REQUIRES(m_lock);
    // Takes the underlying channel out for settle() to close.
    void dropUnderlyingChannel() REQUIRES(m_lock);
    // After the lock is let go: closes what the library ended and tells the handler how the
    // connection ended.
    void settle() EXCLUDES(m_lock);
    // The library has refused a message of the peer past the limit (closing with 1009 on its
    // own): refusedOversizedMessage says so from now on, and one line logs it.
    void refuseOversizedMessage() REQUIRES(m_lock);
    // Offers queued payloads to the handler while it takes some.
    void deliverMessages() EXCLUDES(m_lock);
    // Once the stream below has ended: asks each handler set since the last asked (once the
    // payloads queued for it are taken) whether it keeps the channel half-closed; false when one
    // does not. Reactor thread.
    bool handlersKeepHalfClosed() EXCLUDES(m_lock);
    // handlersKeepHalfClosed, else the connection ends (the handler hears it from the library's
    // end, 1006). Reactor thread.
    void endUnlessKeptHalfClosed() EXCLUDES(m_lock);
    // Closing after the peer's stream ended: no answer to the close frame can come, so the
    // connection ends once the frames queued for the peer are written.
    void endClosingOnceWritten() REQUIRES(m_lock);
    Common::SmartPtr<net::IChannelHandler> currentHandler() const;
    // The reactor of the underlying channel (given to accept, or the one it joined); null when
    // there is none.
    Common::SmartPtr<socketio::SelectReactor> reactor() const EXCLUDES(m_lock);
    Common::SmartPtr<socketio::SelectReactor> reactorLocked() const REQUIRES(m_lock);
    // The channel below, held for the caller; null before open or accept and once it is let go.
    Common::SmartPtr<net::IChannel> underlyingChannel() const EXCLUDES(m_lock);
    // Tells the underlying channel that hasDataToWrite or wantsToRead may say more now
    // (notifyInterestChanged). Any thread.
    void interestChanged() EXCLUDES(m_lock);
    // Gives up the reference accept() kept once the underlying channel holds the channel.
    void releaseAcceptReference();
    // The handshake in progress (opening on a server, closing) must end within
    // kHandshakeTimeoutMilliseconds: makes the timer that ends it, which the caller starts with
    // startDeadline once the lock is let go.
    Common::SmartPtr<net::IOneShotTimer> armDeadline() REQUIRES(m_lock);
    // Starts a timer of armDeadline on the reactor of the underlying channel; where it cannot run,
    // the connection ends at once.
    void startDeadline(const Common::SmartPtr<net::IOneShotTimer>& timer) EXCLUDES(m_lock);
    // The handshake is over: its timer is cancelled by settle().
    void disarmDeadline() REQUIRES(m_lock);
    // Ends a handshake whose timer (of the given arming) fired. Reactor thread.
    void endOverdueHandshake(unsigned arming) EXCLUDES(m_lock);

    // Protocol callbacks (handle: websocketpp's connection handle), called by the library inside
    // the channel's own calls into it, so under the lock.
    void onWebSocketOpen() REQUIRES(m_lock);
    // Server role (on the thread that feeds the channel its bytes): the path (and query) of the
    // upgrade request becomes that of the local URI.
    void takeRequestedResource(const std::string& resource) REQUIRES(m_lock);
    void onWebSocketFail(const std::weak_ptr<void>& handle) REQUIRES(m_lock);
    void onWebSocketClose(const std::weak_ptr<void>& handle) REQUIRES(m_lock);
    void onWebSocketMessage(std::string&& payload, bool binary) REQUIRES(m_lock);
    std::error_code onWebSocketWrite(const char* data, size_t length) REQUIRES(m_lock);
    std::error_code onWebSocketShutdown() REQUIRES(m_lock);
    bool onWebSocketValidate(const std::weak_ptr<void>& handle) REQUIRES(m_lock);
    void onWebSocketHTTP(const std::weak_ptr<void>& handle) REQUIRES(m_lock);

    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_condition; // of m_lock: the end of the opening handshake
    const std::unique_ptr<ProtocolSession> m_protocol PT_GUARDED_BY(m_lock);
    Common::SmartPtr<net::IChannel> m_underlyingChannel GUARDED_BY(m_lock);
    Common::SmartPtr<socketio::SelectReactor> m_reactor GUARDED_BY(m_lock); // given to accept
    const size_t m_maxPendingBytes;
    const size_t m_queueBound; // the frame bytes waiting beyond which the connection fails
    const size_t m_maxMessageSize;
    const bool m_secure;
    std::atomic<bool> m_closing;
    bool m_established GUARDED_BY(m_lock); // markEstablished was called
    bool m_finished GUARDED_BY(m_lock);    // the opening handshake ended, either way
    std::atomic<bool> m_alive;
    std::atomic<bool> m_refusedOversized; // refusedOversizedMessage
    // A leaf, taken under the channel lock or alone: the handler changes while the channel is busy.
    mutable Common::LockImpl m_handlerLock;
    Common::SmartPtr<net::IChannelHandler> m_handler GUARDED_BY(m_handlerLock);
    Common::SmartPtr<WSChannel> m_acceptReference GUARDED_BY(m_handlerLock);
    std::string m_localURI;
    std::string m_remoteURI;
    std::string m_description;
    Common::SmartPtr<net::IClientPlace> m_place; // written by nameEndPoints before the channel is handed out
    ReceiveBuffer m_receiveBuffer GUARDED_BY(m_lock);
    PayloadQueue m_payloads;
    // Frame bytes the underlying stream has not taken.
    std::deque<std::string> m_writeBuffer GUARDED_BY(m_lock);
    size_t m_writeOffset GUARDED_BY(m_lock);
    std::atomic<size_t> m_nTotalBytesPending;
    // Work for settle(), recorded under the lock.
    Common::SmartPtr<net::IChannel> m_toClose GUARDED_BY(m_lock);
    Ending m_ending GUARDED_BY(m_lock);
    // The underlying channel reported its end (maybe before open).
    bool m_underlyingEnded GUARDED_BY(m_lock);
    // A server's opening handshake: the peer's bytes read while it ran, whether it opened, why it
    // failed of itself; and the channel below's opening, kept when that channel goes.
    uint64_t m_openingBytes GUARDED_BY(m_lock) = 0;
    bool m_opened GUARDED_BY(m_lock) = false;
    std::string m_openingFailure GUARDED_BY(m_lock);
    net::ChannelOpening m_belowOpening GUARDED_BY(m_lock);
    net::EndNotice m_endNotice;
    std::atomic<bool> m_deliveryPending; // offer the queued payloads once the handler wants them
    // The peer's end of sending has been seen: its close frame, or the end of the stream below.
    std::atomic<bool> m_peerEnded{false};
    // The stream below ended without a close frame while the connection was open, and is kept
    // half-closed.
    std::atomic<bool> m_inputEnded{false};
    // Counts the handlers set, so that one set after the input ended is asked about it too.
    std::atomic<unsigned> m_handlerGeneration{0};
    unsigned m_askedHandler = 0;                                        // reactor thread
    Common::SmartPtr<net::IOneShotTimer> m_deadline GUARDED_BY(m_lock); // of the handshake in progress
    unsigned m_deadlineArming GUARDED_BY(m_lock);                       // counts armDeadline
    Common::SmartPtr<net::IOneShotTimer> m_toCancel GUARDED_BY(m_lock); // for settle()
};

} // namespace websocket
