// The client end of a WebSocket connection over a TCP socket that the channel owns.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "Common/ThreadSafety.h"
#include "net/EndNotice.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"
#include "net/IOneShotTimer.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "socketio/SelectEventSubscriberBase.h"
#include "socketio/socket_options.h"
#include "tools/ringbuf.h"
#include "websocket/PayloadQueue.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <system_error>

namespace websocket {

class ProtocolSession;

// Carries a byte stream as binary WebSocket messages: each send becomes one binary message, the
// payloads of received binary messages are handed out by recv in arrival order, text messages are
// dropped. The protocol is websocketpp's client over its iostream transport; the channel feeds it
// the bytes it receives and drains the frames it produces from a fixed output ring.
//
// Life: the creator (the "ws" transport) constructs it on a connected socket, runs
// openLogicalConnection in its own thread, sets the handler and registers it with the reactor.
// From then on the reactor thread drives it.
//
// Threads and locks: one channel lock covers the socket I/O, the protocol library and the buffers:
// send (any thread), the event handling (reactor thread) and close (any thread) take it. The
// library calls the protocol callbacks from inside the channel's own calls into it, under the
// lock, and they take no lock of their own beyond the leaf handler lock. The handler is never
// called with the channel lock held.
//
// Reading from the socket stops while the handler does not want to read (wantsToRead) or a read's
// worth of payload waits for it, as on a plain socket.
//
// The handler hears at most one onClose or onError, on the reactor thread: onClose when the peer
// ends the connection normally (close status 1000, or the TCP connection ends), onError when the
// peer closes with another status, reading or writing fails, event handling throws (caught and
// logged at ERROR) or the reactor drops the channel. A local close() tells it nothing.
class WebSocketChannel : public net::IChannel,
                         public socketio::SelectEventSubscriberBase,
                         public net::IReadDataStream,
                         public net::IWriteDataStream
{
public:
    // The opening handshake, and the wait for the answer to a close, end after this long.
    static constexpr int kHandshakeTimeoutMilliseconds = 5000;
    // What send leaves free in the output ring for frames the library writes on its own.
    static constexpr int64_t kSendReserve = 128;

    // Takes over the connected socket (closed with the channel if nothing else closed it). The
    // output ring gets the options' send-buffer size, the read size is their receive-buffer size.
    WebSocketChannel(socketio::socket_t socket, const socketio::socket_options& options);
    ~WebSocketChannel() override;

    // Runs the opening handshake to the WebSocket URI text in the caller's thread; returns once the
    // connection is open. Throws websocket::InternalException: "unable to connect:<reason>" for a
    // URI the library refuses (a "wss" URI on this channel), the library's reason (and " : " and
    // the HTTP reason phrase) when the server refuses or the connection ends, "timeout while
    // waiting for connection handshake to complete with '<uri>'" after 5 s. Before registration,
    // once.
    void openLogicalConnection(const char* uri);

    // net::IChannel
    const char* getLocalURI() const override;
    const char* getRemoteURI() const override;
    const char* ToString() const override;
    // Forgets the handler, sends the close frame (status 1000, "close") and returns at once, on any
    // thread: the reactor reads the peer's answer and then leaves, closing the socket, or does so
    // kHandshakeTimeoutMilliseconds after the close without an answer (a timer on the reactor).
    // A channel on no reactor, or whose connection is not open, closes its socket at once. What was
    // sent reaches the peer before the end of the connection. A second call does nothing more.
    void close() override;
    net::IWriteDataStream* getWriteDataStream() override;
    void notifyInterestChanged() override;
    net::IChannelHandler* getChannelHandler() const override;
    void setChannelHandler(net::IChannelHandler* handler) override;
    Common::SmartPtr<net::IReactor> drivenBy() const override;

    // socketio::ISelectEventSubscriber
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    void onDropped() override;

    // net::IReadDataStream: up to size queued payload bytes; 0 when nothing is queued.
    int recv(int size, void* buffer) override;
    // net::IWriteDataStream: takes up to size bytes as one binary message (at most the free room of
    // the output ring less kSendReserve); 0 when that leaves nothing; -1 once the connection is no
    // longer open or writing to the socket failed. Any thread; on another thread than the
    // reactor's, bytes that the socket did not take wake the reactor to watch for writability.
    int send(int size, const void* data) override;

    // Whether the WebSocket connection is open.
    bool isAlive() const { return m_alive; }
    // Whether the output ring holds bytes.
    bool dataToFlushAvailable() const { return m_hasOutput; }

protected:
    // How the end of the connection reached the channel.
    enum class Outcome
    {
        Continue,
        PeerClosed,
        Failed
    };

    // The scheme of the local URI, and whether the library may accept "wss" URIs.
    virtual const char* scheme() const { return "ws"; }
    // The channel lock, for what a subclass keeps under it.
    Common::LockImpl& channelLock() const RETURN_CAPABILITY(m_channelLock) { return m_channelLock; }
    // Reads at most capacity bytes from the connection: the count, 0 when nothing can be read now;
    // sets outcome (and returns 0) when the connection ended.
    virtual size_t readFromSocket(char* buffer, size_t capacity, Outcome& outcome) REQUIRES(m_channelLock);
    // Writes what the output ring holds until the socket would block; false when writing failed.
    virtual bool flushWriteToSocket() REQUIRES(m_channelLock);
    // The text of a write handler overflow.
    virtual const char* overflowText() const { return "WebSocketChannel::onWebSocketWrite: Buffer overflow"; }
    // Whether bytes were read from the socket that readFromSocket has not handed out yet (TLS
    // holds decrypted bytes): the socket will not show them.
    virtual bool transportHoldsInput() const REQUIRES(m_channelLock) { return false; }
    // Called just before the socket is closed by close().
    virtual void releaseTransport() REQUIRES(m_channelLock) {}

    const std::string& description() const { return m_description; }
    tools::ringbuf& outputBuffer() REQUIRES(m_channelLock) { return m_outputBuffer; }
    // Keeps dataToFlushAvailable up to date after the ring changed.
    void outputChanged() REQUIRES(m_channelLock) { m_hasOutput = m_outputBuffer.readAvailable() > 0; }
    const log4cxx::LoggerPtr& channelLogger() const { return m_logger; }

    // For a subclass with a logger of its own.
    WebSocketChannel(socketio::socket_t socket, const socketio::socket_options& options,
                     const log4cxx::LoggerPtr& logger);

private:
    // Wires the library's callbacks to the channel; once, from the constructor.
    void installHandlers() REQUIRES(m_channelLock);
    // openLogicalConnection up to its end; throws what it meets.
    void openLocked(const char* uri, const std::string& shownURI) REQUIRES(m_channelLock);
    // One wait for the socket and the read and write steps it allows; false when the connection
    // ended or failed.
    bool pollOnce(int timeoutMs) REQUIRES(m_channelLock);
    // One recv, fed to the library.
    Outcome readDataFromSocketToWebSocket() REQUIRES(m_channelLock);
    // Hands queued payloads to the handler while it takes some. Without the channel lock.
    void deliverMessages(const Common::SmartPtr<net::IChannelHandler>& handler);
    Outcome handleEvents(const socketio::EventMask& events, const Common::SmartPtr<net::IChannelHandler>& handler);
    // The outcome once the library closed the connection: a normal close is PeerClosed.
    Outcome closedOutcome() const REQUIRES(m_channelLock);
    Common::SmartPtr<net::IChannelHandler> currentHandler() const;
    void tellHandler(Outcome outcome);
    void tellHandlerOfError();
    bool onReactorThread() const;
    // Ends a local close: leaves the reactor and closes the socket; once. Any thread.
    void finishClose() EXCLUDES(m_channelLock);
    // Reactor thread, after close: reads the peer's answer and writes what is left of the close
    // frame; finishes the close once the connection ended.
    void serveClosing(const socketio::EventMask& events) EXCLUDES(m_channelLock);

    // Protocol callbacks; called by the library from inside the channel's own calls into it.
    void onWebSocketOpen() REQUIRES(m_channelLock);
    void onWebSocketClose() REQUIRES(m_channelLock);
    void onWebSocketFail() REQUIRES(m_channelLock);
    void onWebSocketMessage(std::string&& payload, bool binary) REQUIRES(m_channelLock);
    std::error_code onWebSocketWrite(const char* data, size_t length) REQUIRES(m_channelLock);

    const log4cxx::LoggerPtr m_logger;
    mutable Common::LockImpl m_channelLock;
    const std::unique_ptr<ProtocolSession> m_protocol PT_GUARDED_BY(m_channelLock);
    bool m_finished GUARDED_BY(m_channelLock); // the opening handshake ended, either way
    std::atomic<bool> m_alive;
    mutable Common::LockImpl m_handlerLock; // a leaf
    Common::SmartPtr<net::IChannelHandler> m_handler GUARDED_BY(m_handlerLock);
    std::string m_localURI;
    std::string m_remoteURI;
    std::string m_description;
    ReceiveBuffer m_receiveBuffer GUARDED_BY(m_channelLock);
    PayloadQueue m_payloads;
    tools::ringbuf m_outputBuffer GUARDED_BY(m_channelLock);
    std::atomic<bool> m_hasOutput;
    std::atomic<bool> m_deliveryPending; // offer the queued payloads at the next write event
    std::atomic<bool> m_inputHeld;       // transportHoldsInput after the last read
    std::atomic<bool> m_closedLocally;
    std::atomic<bool> m_closeFinished;
    Common::SmartPtr<net::IOneShotTimer> m_closeDeadline GUARDED_BY(m_channelLock);
    std::atomic<bool> m_failed;
    net::EndNotice m_endNotice;
};

} // namespace websocket
