// A WebSocket connection carried over another, already connected channel ("tcp" or "ssl").
#pragma once

#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IOneShotTimer.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "websocket/PayloadQueue.h"
#include "websocket/StatusLineCheck.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace socketio {
class SelectReactor;
class socket_options;
}

namespace websocket {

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
// Threads and locks: one reentrant channel lock (with one condition variable for the handshake
// waits) covers the protocol library, the queues and the underlying write stream. open, close,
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
// What a peer makes the channel hold is bounded: reading from below stops while the handler does
// not want to read (wantsToRead) or a read's worth of payload waits for it; the frame bytes queued
// for the underlying channel (data, pongs, close frames) never pass the send limit (at least 4096
// bytes), past which the connection fails; a server takes messages of at most
// kUnestablishedMessageLimit bytes until markEstablished, and of kMessageLimit from then on (a
// client always of kMessageLimit); a larger one fails the connection (close status 1009) as soon
// as its frame header announces it. No close waits for the peer: the opening handshake of a server
// and every closing handshake are bounded by a timer on the reactor of the underlying channel,
// which ends the connection after kHandshakeTimeoutMilliseconds.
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

    // net::IChannel. Texts are empty until open or accept. A server's local URI gains the path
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
    // accept). Any thread.
    void markEstablished() override;
    net::IWriteDataStream* getWriteDataStream() override;
    void notifyDataToWrite() override;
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

    // net::IReadDataStream: up to size queued payload bytes; 0 when none is queued.
    int recv(int size, void* buffer) override;
    // net::IWriteDataStream: frames up to size bytes as binary messages and returns how many it
    // took; 0 while the queued frame bytes leave no room; -1 once the connection is not open or
    // closing. Never waits for the network. Any thread.
    int send(int size, const void* data) override;

    // Whether the WebSocket connection is open.
    bool isAlive() const { return m_alive; }
    // TRACE label + "[" + description + "]: state = " + the connection's state.
    void logState(const char* label);

private:
    struct Protocol;
    enum class Ending
    {
        None,
        Closed,
        Failed
    };

    void installHandlers();
    // Builds the texts from the underlying channel's local URI and remote. REQUIRES the lock.
    void constructURIs(const char* remoteURI);
    // The failure path of open and accept, inside their catch: lets go of the lock, closes the
    // given channel and throws the failure on (a websocketpp::exception as
    // websocket::InternalException).
    [[noreturn]] void abandonStart(std::unique_lock<std::recursive_mutex>& lock,
                                   const Common::SmartPtr<net::IChannel>& given);
    // onClose and onError: the connection ends with the channel below it.
    void underlyingChannelEnded(const char* label);
    // Ends the connection at once (end of input to the library). REQUIRES the lock.
    void terminateConnection();
    // Takes the underlying channel out for settle() to close. REQUIRES the lock.
    void dropUnderlyingChannel();
    // After the lock is let go: closes what the library ended and tells the handler how the
    // connection ended. Not under the lock.
    void settle();
    // Offers queued payloads to the handler while it takes some. Not under the lock.
    void deliverMessages();
    Common::SmartPtr<net::IChannelHandler> currentHandler() const;
    // The reactor of the underlying channel (given to accept, or the one it joined); null when
    // there is none.
    Common::SmartPtr<socketio::SelectReactor> reactor() const;
    // The calling thread runs the loop of that reactor now.
    bool onReactorThread() const;
    // Lets the reactor of the underlying channel look at hasDataToWrite again. Any thread.
    void wakeReactor();
    // Gives up the reference accept() kept once the underlying channel holds the channel.
    void releaseAcceptReference();
    // The handshake in progress (opening on a server, closing) must end within
    // kHandshakeTimeoutMilliseconds: makes the timer that ends it, which the caller starts with
    // startDeadline once the lock is let go. REQUIRES the lock.
    Common::SmartPtr<net::IOneShotTimer> armDeadline();
    // Starts a timer of armDeadline on the reactor of the underlying channel; where it cannot run,
    // the connection ends at once. Not under the lock.
    void startDeadline(const Common::SmartPtr<net::IOneShotTimer>& timer);
    // The handshake is over: its timer is cancelled by settle(). REQUIRES the lock.
    void disarmDeadline();
    // Ends a handshake whose timer (of the given arming) fired. Reactor thread, not under the lock.
    void endOverdueHandshake(unsigned arming);

    // Protocol callbacks (handle: websocketpp's connection handle), called by the library inside the channel's own calls into it (so under
    // the lock, except the start of a server connection in accept).
    void onWebSocketOpen();
    // Server role, under the channel lock (on the thread that feeds the channel its bytes): the
    // path (and query) of the upgrade request becomes that of the local URI.
    void takeRequestedResource(const std::string& resource);
    void onWebSocketFail(const std::weak_ptr<void>& handle);
    void onWebSocketClose(const std::weak_ptr<void>& handle);
    void onWebSocketMessage(std::string&& payload, bool binary);
    std::error_code onWebSocketWrite(const char* data, size_t length);
    std::error_code onWebSocketShutdown();
    bool onWebSocketValidate(const std::weak_ptr<void>& handle);
    void onWebSocketHTTP(const std::weak_ptr<void>& handle);

    mutable std::recursive_mutex m_mutex;
    std::condition_variable_any m_condition;
    std::unique_ptr<Protocol> m_protocol;
    Common::SmartPtr<net::IChannel> m_underlyingChannel;
    Common::SmartPtr<socketio::SelectReactor> m_reactor; // given to accept; under the lock
    const size_t m_maxPendingBytes;
    const size_t m_queueBound; // the frame bytes waiting beyond which the connection fails
    const size_t m_maxMessageSize;
    const bool m_secure;
    std::atomic<bool> m_closing;
    bool m_established; // markEstablished was called; under the lock
    bool m_finished;
    std::atomic<bool> m_alive;
    mutable std::mutex m_handlerMutex; // leaf: guards m_handler and m_acceptReference only
    Common::SmartPtr<net::IChannelHandler> m_handler;
    Common::SmartPtr<WSChannel> m_acceptReference;
    std::string m_localURI;
    std::string m_remoteURI;
    std::string m_description;
    ReceiveBuffer m_receiveBuffer;
    PayloadQueue m_payloads;
    StatusLineCheck m_statusLine; // of the server's answer to a client's opening handshake
    std::deque<std::string> m_writeBuffer; // frame bytes the underlying stream has not taken
    size_t m_writeOffset;
    std::atomic<size_t> m_nTotalBytesPending;
    std::string m_failText;
    // Work for settle(), recorded under the lock.
    Common::SmartPtr<net::IChannel> m_toClose;
    Ending m_ending;
    bool m_underlyingEnded; // the underlying channel reported its end (maybe before open)
    std::atomic<bool> m_handlerTold;
    std::atomic<bool> m_deliveryPending; // offer the queued payloads once the handler wants them
    Common::SmartPtr<net::IOneShotTimer> m_deadline; // of the handshake in progress; under the lock
    unsigned m_deadlineArming;                       // counts armDeadline; under the lock
    Common::SmartPtr<net::IOneShotTimer> m_toCancel; // for settle(), recorded under the lock
};

} // namespace websocket
