// One TLS connection over a connected TCP socket as a channel driven by the select reactor.
#pragma once

#include "Common/Lock.h"
#include "socketio/SelectChannelBase.h"

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace ssl {

// The server side creates the channel right after accept() and the channel runs the TLS handshake
// itself, one step per reactor event; the client side hands over a connection whose handshake is
// done. Either way the channel owns the socket (non-blocking from construction on) and the SSL
// object, and releases both exactly once: by close(), when the connection ends in its event
// handling, when the reactor drops it, or when the channel is destroyed. A close notification is
// sent only on a connection whose handshake completed and whose socket is still open.
//
// The handler hears at most one onClose or onError, on the reactor thread: onClose when the peer
// closes (a TLS close notification, or the TCP connection before the handshake completed); onError
// when the handshake is refused, fails or passes its bound, reading fails, a handler callback
// throws (caught here, logged at ERROR) or the reactor drops the channel. A local close() tells it
// nothing.
//
// Once the handshake is done, the peer ends its sending with a close notification or, without one,
// with the end of the TCP stream; either way the handler is asked whether it keeps the channel
// half-closed (IChannelHandler::onInputEnded). Kept, it is read no more and writes go on (TLS 1.2
// and 1.3 alike) until the handler closes it, a write fails or the peer resets the connection. Not
// kept, it ends without a reset: onClose after a close notification, onError after an end without
// one (it may be a cut). A record cut short by the end never reaches the handler.
//
// TLS stream results: recv and send return the bytes moved, 0 when nothing can move now (also in
// the middle of a TLS record; the peer's end comes only through onInputEnded, onClose or onError),
// -1 on failure and once the peer's sending has ended. After send returned 0 the same bytes must be
// offered again, at any address; after it returned -1 every later send returns -1 too. A write that
// fails because the peer has gone (its close notification read, or its connection reset or shut)
// is logged at DEBUG, any other failure at ERROR. No write raises SIGPIPE.
//
// One lock of the channel's own serialises every use of the SSL object and the closing of the
// socket, so send may be called from any thread while the reactor thread reads. It is never held
// while a handler is called or the reactor is entered; the reactor may take it under its lock.
class SSLChannel final : public socketio::SelectChannelBase
{
public:
    // Takes the connected socket and ssl (not null, made from a set-up context), also when it
    // throws (tools::SSLException when OpenSSL lacks memory), and routes ssl's reads and writes
    // through the socket with SocketBIO, whatever ssl used before. handshakeDone false: the channel
    // runs the server side of the handshake, which fails once handshakeTimeoutMs (0: no bound)
    // have passed since construction without its end. accepted: what its channel server names of
    // an accepted socket (null: read from the socket). Logs on "trellon.ssl.SSLChannel"; its URIs
    // have the scheme "ssl" and numeric hosts.
    SSLChannel(socketio::socket_t socket, SSL* ssl, bool handshakeDone, int handshakeTimeoutMs,
               const socketio::AcceptedSocket* accepted = nullptr);

    // socketio::ISelectEventSubscriber (the rest is SelectChannelBase's). While the handshake runs
    // the channel asks for what the handshake waits on; afterwards as a TCP channel does, and also
    // for an immediate wake-up while OpenSSL holds decrypted bytes the handler has not read yet.
    socketio::EventMask interestingEvents() override;
    bool onEvents(const socketio::EventMask& events, const socketio::EventTimeStamp& now) override;
    // The handshake's bound while it runs, so that an idle reactor wakes to end it.
    socketio::EventTimeStamp nextDeadline() override;
    void closeSocket() override;
    // As SelectChannelBase's, and then the connection ends with its close notification: a peer
    // that has not answered a WebSocket close frame when the reactor stops still reads an orderly
    // end of TLS, not a bare end of the stream.
    void onReactorStopped() override;

    // net::IChannel: the peer's FIN, or its close notification when one has arrived behind what
    // the handler has read: the record that has arrived is read (one at most, which OpenSSL holds
    // for the handler as the reactor's own read would) and the reactor is woken for it. Any thread.
    bool peerEndedSending() override;
    // net::IChannel: the decrypted bytes the handler has not read, or those of the record that has
    // arrived behind them, read as peerEndedSending reads it. Any thread.
    int peekReceived(int size, void* buffer) override;

    // net::IReadDataStream: reads until size bytes are read or OpenSSL holds no more decrypted
    // bytes. Reactor thread, from onRead.
    int recv(int size, void* buffer) override;
    // net::IWriteDataStream: one TLS write, possibly of fewer bytes than given. Any thread.
    int send(int size, const void* data) override;

    // net::IChannel: the server side's TLS handshake, with the bytes it read and, when it failed of
    // itself, OpenSSL's reason (a fixed text of OpenSSL's, whatever alert the peer sent) or its
    // bound ("not complete in <n> ms"). Any thread; takes the channel's lock.
    net::ChannelOpening opening() const override;

private:
    struct SSLFree
    {
        void operator()(SSL* ssl) const;
    };
    using SSLPtr = std::unique_ptr<SSL, SSLFree>;
    enum class Step
    {
        Continue,
        PeerClosed,
        Failed
    };

    // ssl is held before anything else is made, so that it is freed whatever throws.
    SSLChannel(SSLPtr ssl, socketio::socket_t socket, bool handshakeDone, int handshakeTimeoutMs,
               const socketio::AcceptedSocket* accepted);

    // Reactor thread; may throw what the handler throws.
    bool handleHandshake();
    // One server handshake step.
    Step handleAccept();
    // The server handshake has a bound and passed it.
    bool handshakeOverdue() const;
    bool handleData(const socketio::EventMask& events);
    // The peer has ended its sending (a close notification, or the end of the TCP stream): the
    // handler keeps the channel half-closed, or it ends.
    bool handleInputEnd(const socketio::EventMask& events, const Common::SmartPtr<net::IChannelHandler>& handler);
    // The events of a half-closed channel: its end (a reset: onError; both directions ended:
    // onClose), and writability for the handler.
    bool handleHalfClosed(const socketio::EventMask& events, const Common::SmartPtr<net::IChannelHandler>& handler);
    // handlersKeepHalfClosed, or the channel ends (onClose); false when it ended.
    bool handlersKeepHalfClosedOrEnd();
    // The handler's onWrite when events hold writability and the connection is open.
    void callOnWrite(const socketio::EventMask& events, const Common::SmartPtr<net::IChannelHandler>& handler);
    // SSL_peek of up to size bytes: SSL_ERROR_NONE with their count, else the error code, and for a
    // code that is no wait nor the end its text and system error (a fatal one is noted). REQUIRES
    // the lock, and the SSL object.
    int peekLocked(void* buffer, int size, int& count, std::string& errorText, int& systemError) REQUIRES(m_sslLock);
    // peekLocked for another thread than the reactor's: the count of bytes copied, and whether the
    // peer's sending has ended; what it read off the socket wakes the reactor, a failure is kept
    // for the reactor to report. Without the lock.
    int peekArrived(int size, void* buffer, bool& ended);
    // Whether the peer's sending ended with a close notification rather than the bare end of the
    // TCP stream. Any thread, without the lock.
    bool peerNotifiedEnd();
    // onRead, again while the handler takes bytes and OpenSSL still holds decrypted ones.
    void deliverReads(net::IChannelHandler& handler);
    bool hasPendingPlaintext();
    bool isTerminated();
    // Sends the close notification when it may, frees the SSL object and closes the socket; a
    // second call only logs. Any thread, without the lock.
    void terminateConnection();
    void releaseConnection() override;

    mutable Common::LockImpl m_sslLock; // guards m_ssl, m_fatal and the closing of the socket
    SSLPtr m_ssl GUARDED_BY(m_sslLock);
    // A fatal TLS error occurred: OpenSSL forbids a close notification afterwards.
    bool m_fatal GUARDED_BY(m_sslLock);
    // A write failed: OpenSSL holds the record it could not write and takes no other bytes after it.
    bool m_sendFailed GUARDED_BY(m_sslLock) = false;
    // The server side's handshake: the peer's bytes read until its end, and why it failed of itself.
    uint64_t m_handshakeBytes GUARDED_BY(m_sslLock) = 0;
    std::string m_handshakeFailure GUARDED_BY(m_sslLock);
    std::atomic<bool> m_handshakeDone;
    // What the handshake waits for; reactor thread only.
    socketio::EventMask m_handshakeInterest;
    const int m_handshakeTimeoutMs;
    const socketio::EventTimeStamp m_handshakeDeadline; // SelectReactor::now() stamp; 0: none
    // Decrypted bytes handed to the handler so far; reactor thread only.
    uint64_t m_bytesDelivered;
    // A read of the handler's met the end of the peer's sending; reactor thread only.
    bool m_endRead = false;
    // peerEndedSending read bytes off the socket that the reactor has not handled yet.
    std::atomic<bool> m_inputPeeked{false};
    // What peerEndedSending's read failed with, for the reactor to end the channel with.
    std::string m_peekFailure GUARDED_BY(m_sslLock);
};

} // namespace ssl
