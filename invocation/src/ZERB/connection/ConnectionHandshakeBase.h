// The channel handler both ends of a connection handshake share: one message
// out, one object in.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/HandshakeScanner.h"
#include "net/IChannel.h"
#include "net/IChannelHandler.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ZERB {

// Writes the one outgoing message, cuts the peer's object out of the byte
// stream (HandshakeScanner), checks it (HandshakeMessage) and hands it to its
// side through the hooks.
//
// One exchange per handshake: only the first object the peer sends is handled.
// Bytes after it, in the same read or later, are read and dropped (logged once
// at WARN), so a peer cannot have a second request decided on the same channel;
// only a side whose handled object handed the channel to a connection
// (takeOverReader) passes the rest of that read on to it, on the reactor thread
// and after the handshake lock is released.
// An object beyond HandshakeScanner::kMaxObjectBytes ends the handshake: -6
// "handshake message too large" goes to onHandleResult and the channel is
// closed. A send of the outgoing message that fails (the peer reset the
// connection) ends it too: -4 "socket closed due to error" goes to
// onHandleResult and the channel is closed.
//
// Threads and locks: the reactor thread calls the channel-handler operations;
// each of them except hasDataToWrite (an atomic answer) holds the handshake
// lock for its run, and the hooks run under it. The send operations and
// reportError REQUIRE the handshake lock; the sides call them from their own
// threads (a connecting caller, the handshake thread). Lock order: the
// handshake lock before the handshake thread's lock and before the connection
// store's lock; nothing that holds one of those may wait for a handshake lock.
// No callback lets an exception out: what one throws is logged at ERROR, ends the handshake with
// -1 "the handshake failed" and closes the channel.
class ConnectionHandshakeBase : public virtual net::IChannelHandler
{
public:
    ~ConnectionHandshakeBase() override;

    bool hasDataToWrite() override;
    void onRead(net::IReadDataStream* stream) override;
    void onWrite(net::IWriteDataStream* stream) override;
    void onClose() override;
    void onError() override;

protected:
    // The texts of the results the handshake reports itself: the channel's end (onClose), its
    // failure (onError, a failed send), an object past its bound.
    static constexpr const char* kSocketClosedText = "socket closed";
    static constexpr const char* kSocketFailedText = "socket closed due to error";
    static constexpr const char* kTooLargeText = "handshake message too large";

    ConnectionHandshakeBase();

    // The hooks; under the handshake lock, on the reactor thread unless a side
    // calls them itself. A result, redirect or error arrived, or a failure is
    // reported (the reader, the channel).
    virtual void onHandleResult(const ResourceResult& result) REQUIRES(m_lock);
    virtual void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) REQUIRES(m_lock);
    virtual void onHandleProvide(const char* cookie, const std::vector<std::string>& encodings,
                                 const std::vector<std::string>& redirects) REQUIRES(m_lock);
    // The channel has taken the last byte of the outgoing message.
    virtual void onSendResultComplete() REQUIRES(m_lock);
    // The handler that took the channel over while the peer's object was
    // handled, if the bytes behind that object belong to it (a peer may send its
    // first packet right behind its answer, and both can arrive in one read);
    // null, the default, drops them. Asked once per object, under the handshake
    // lock; the side lets go of the handler it returns.
    virtual Common::SmartPtr<net::IChannelHandler> takeOverReader() REQUIRES(m_lock);

    // Each makes its message the outgoing text, replacing what was pending, and
    // wakes the reactor of the held channel, which writes it at once (on its
    // thread, so onSendResultComplete runs there too). REQUIRE the handshake lock.
    void sendRequest(const char* resource, const std::vector<std::string>& encodings) REQUIRES(m_lock);
    void sendProvide(const char* cookie, const std::vector<std::string>& encodings,
                     const std::vector<std::string>& redirects) REQUIRES(m_lock);
    void sendResult(const ResourceResult& result) REQUIRES(m_lock);
    void send(const std::string& text) REQUIRES(m_lock);
    // Makes result the outgoing text in place of the message pending, when none of that has gone out
    // yet; false (nothing changes) otherwise. REQUIRES the handshake lock.
    bool resendUnstarted(const ResourceResult& result) REQUIRES(m_lock);
    // Writes what send left outgoing at once, on the thread that reads the channel (the reactor's,
    // in a callback), rather than at the channel's next write event: as much as the socket takes,
    // onSendResultComplete when that is all. What is left, or a failed write, is met at the next
    // write event as any other. REQUIRES the handshake lock.
    void writeNow() REQUIRES(m_lock);
    // onHandleResult({code, text, userCode}). REQUIRES the handshake lock.
    void reportError(int32_t code, const char* text, int32_t userCode) REQUIRES(m_lock);

    // The channel being negotiated, held by the side: set when its negotiation
    // starts, dropped when the handshake has ended, so that channel and handler
    // do not hold each other for ever. REQUIRE the handshake lock.
    const Common::SmartPtr<net::IChannel>& channel() const REQUIRES(m_lock) { return m_channel; }
    void holdChannel(net::IChannel* channel) REQUIRES(m_lock) { m_channel = channel; }
    Common::SmartPtr<net::IChannel> releaseChannel() REQUIRES(m_lock);
    // The peer has sent at least one byte. REQUIRES the handshake lock.
    bool anyByteReceived() const REQUIRES(m_lock) { return m_bytesReceived != 0; }
    // How many bytes the peer has sent so far (those after its object included). REQUIRES the
    // handshake lock.
    uint64_t bytesReceived() const REQUIRES(m_lock) { return m_bytesReceived; }
    // The peer's one object has been read whole (or past its bound). REQUIRES the handshake lock.
    bool objectReceived() const REQUIRES(m_lock) { return m_objectReceived; }
    // The resource the peer's object named as a request (HandshakeMessage::namesResource), also
    // when the object was refused; null when it named none. REQUIRES the handshake lock.
    const std::string* resourceRead() const REQUIRES(m_lock) { return m_namesResource ? &m_resourceRead : nullptr; }

    mutable Common::LockImpl m_lock;
    Common::ConditionVariable m_condition; // bound to m_lock

private:
    // After an exception in a callback: the handshake ends with -1 "the handshake failed", and the
    // channel is returned to be closed once the lock is released. REQUIRES the handshake lock.
    Common::SmartPtr<net::IChannel> failed() REQUIRES(m_lock);
    // Hands a complete object to its hook. REQUIRES the handshake lock.
    void onCompleteRecv(const std::string& text) REQUIRES(m_lock);

    Common::SmartPtr<net::IChannel> m_channel GUARDED_BY(m_lock);
    std::string m_outgoing GUARDED_BY(m_lock);
    bool m_outgoingStarted GUARDED_BY(m_lock) = false; // some of m_outgoing's message has gone out
    std::atomic<bool> m_hasOutgoing;
    HandshakeScanner m_scanner GUARDED_BY(m_lock);
    bool m_objectReceived GUARDED_BY(m_lock); // the one object has been handled; later bytes are
                                              // dropped
    bool m_extraBytesLogged GUARDED_BY(m_lock);
    uint64_t m_bytesReceived GUARDED_BY(m_lock);
    bool m_namesResource GUARDED_BY(m_lock);
    std::string m_resourceRead GUARDED_BY(m_lock);
};

} // namespace ZERB
