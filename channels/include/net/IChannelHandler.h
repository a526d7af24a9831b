// The user of an open channel: receives its events on the reactor thread.
#pragma once

#include "Common/IRefCnt.h"

namespace net {

class IReadDataStream;
class IWriteDataStream;

// Every operation runs on the reactor thread, one at a time. The channel holds an extra reference
// to its handler during each callback, so a handler may replace itself (IChannel::setChannelHandler)
// inside its own callback.
//
// onRead, onWrite, onClose and onError run with no lock of the channel library held and may call
// close, setChannelHandler and send on their own channel. They should not throw: an exception is
// caught by the channel, logged at ERROR, reported once through onError, and the channel is closed.
//
// DEADLOCK RULE: hasDataToWrite runs while the reactor holds its lock. It must only answer: it
// calls nothing of the channel library and takes no lock that a thread calling close, openChannel
// or startChannelServer may hold (those calls wait for the reactor thread). An atomic flag or
// counter is the usual answer.
class IChannelHandler : public virtual Common::IRefCnt
{
public:
    // Asked when the channel joins its reactor, after each of the handler's callbacks and after
    // IChannel::notifyInterestChanged (the reactor keeps the answer between its waits); true also
    // watches for writability, so that onWrite follows as soon as the socket takes data.
    // Readability is watched while wantsToRead is true.
    virtual bool hasDataToWrite() = 0;
    // At least one byte is waiting; read it with recv. What is left unread raises onRead again.
    virtual void onRead(IReadDataStream* stream) = 0;
    // The socket takes data; in the same event after onRead when both apply.
    virtual void onWrite(IWriteDataStream* stream) = 0;
    // The peer closed the connection. No callback follows.
    virtual void onClose() = 0;
    // Reading failed, the channel failed in its own event handling, or the reactor dropped it
    // (silent too long, refused, bad descriptor). No callback follows. Defaults to onClose().
    virtual void onError() { onClose(); }
    // The peer has sent its last byte (it shut its sending side down, or closed, which looks the
    // same until a write fails), after everything it sent before has been read. true keeps the
    // channel half-closed: it is read no more, writes go on, a failed write or a reset still ends it
    // (onError), and the handler ends it itself (close, closeGracefully) once it has nothing more
    // to write. false, the default, ends it as before: onClose follows at once. A handler that
    // takes the channel over while it is half-closed is asked too, after the callback that set it.
    // Asked by the transports that can go on writing alone ("tcp", "ssl", and "ws" and "wss" once
    // their WebSocket connection is open: an end of the stream below without a close frame); the
    // others call onClose. A WebSocket close frame ends both directions: onClose or onError.
    virtual bool onInputEnded() { return false; }
    // Asked with hasDataToWrite and under the same rule. false stops watching readability until it
    // is true again and the handler has said so (IChannel::notifyInterestChanged): a handler with nowhere to put more
    // bytes leaves them in the socket instead of being called to read in every cycle. Meanwhile the peer's close is
    // noticed only once reading resumes. Defaults to always reading.
    virtual bool wantsToRead() { return true; }
    ~IChannelHandler() override {}
};

} // namespace net
