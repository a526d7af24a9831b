// An open byte channel and the contract its transports keep.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "net/IReactor.h"

#include <cstdint>
#include <string>

namespace net {

class IChannelHandler;
class IClientPlace;
class IWriteDataStream;

// What a channel's own opening with its peer (a TLS handshake, a WebSocket upgrade) made of the
// bytes the peer sent into it, for the record of a connection whose bytes never reached the
// handler as its own (IChannel::opening).
struct ChannelOpening
{
    // "TLS handshake", "WebSocket upgrade"; null when the peer sent the opening no byte, or the
    // transport has none (the rest then says nothing).
    const char* name = nullptr;
    // The peer's bytes the opening read.
    uint64_t bytes = 0;
    // It ended in order: what the peer sends next is the handler's.
    bool complete = false;
    // Why it failed of itself (the peer sent what it cannot take, or not in time), in its own
    // words, no text of the peer's; empty when it did not fail, or the peer ended it.
    std::string failure;
};

// Created by ITransportProtocol::openChannel, which returns it with a reference held for the caller,
// or accepted by a channel server and lent to the acceptor for the call (an acceptor that keeps it
// takes a reference of its own). The reactor holds a reference of its own while the channel is
// registered and drops it when the channel ends, on its own thread, at any time: whoever uses a
// channel holds a counted reference to it. Every read, write and close notification reaches the
// handler on the reactor thread (see IChannelHandler, including its deadlock rule for hasDataToWrite).
//
// After the handler has been told onClose or onError the reactor closes the socket and drops the
// channel; nothing follows. A local close() tells the handler nothing.
class IChannel : public virtual Common::IRefCnt
{
public:
    ~IChannel() override {}
    // The local end point as URI text (for TCP: scheme, numeric address, port); lives as long as
    // the channel.
    virtual const char* getLocalURI() const = 0;
    // The peer's end point, same form.
    virtual const char* getRemoteURI() const = 0;
    // A description for logs: local URI, " <-> ", remote URI.
    virtual const char* ToString() const = 0;
    // Ends the channel from the owner's side: it leaves its reactor and its socket is closed; a
    // second call does nothing more. The handler is not called and keeps its place. Any thread; on
    // another thread than the reactor's it returns once the reactor has dropped the channel, so the
    // caller must not hold a lock that the channel's handler callbacks take.
    virtual void close() = 0;
    // close(), except that what has been sent still reaches the peer before the connection ends
    // (TCP: no reset, whatever the linger option says). For a user that must hand on everything
    // it was given, such as a relay whose other side has ended. Same threads and waiting rule.
    virtual void closeGracefully() { close(); }
    // Ends the sending direction alone, after what has been sent (TCP: a shutdown for writing):
    // the peer reads the end of the stream and may go on sending, and this channel goes on
    // reading. false when the transport cannot end one direction alone (the channel is unchanged
    // then), the default. Any thread, under any lock: a system call, no lock.
    virtual bool shutdownOutput() { return false; }
    // Whether the peer has ended its sending as the transport shows it now, read or not (TCP: its
    // FIN has arrived, and no reset; TLS: or its close notification has, behind every byte handed
    // out; WebSocket: or its close frame has, which stays told once the channel has ended): it can
    // send nothing more. A peer that reset the connection has gone, which the channel reports as a
    // failure. false when the transport cannot tell, the default, and once the channel is closed.
    // Any thread, under any lock of the caller: the channel takes only locks of its own that are
    // never held while a handler runs (TLS reads the record that has arrived, which stays for the
    // handler).
    virtual bool peerEndedSending() { return false; }
    // Whether the peer's end also ends what it reads, so that what is written now reaches it no more (WebSocket: its
    // close frame has arrived, or the connection below has ended). false by default, with no system call: a TCP or TLS
    // peer that ends its sending (a half-close) still reads what it is sent. Threads and locks as peerEndedSending.
    virtual bool peerStoppedReading() { return false; }
    // Copies up to size bytes that have arrived and are not read yet into buffer without reading
    // them (recv still hands them out): the count, 0 when there are none, when the transport cannot
    // tell (the default) and once the channel is closed. For a layer above that must know what the
    // peer sent right behind what it read. Threads and locks as peerEndedSending (TLS: decrypted
    // bytes, reading one record that has arrived when none is left).
    virtual int peekReceived(int size, void* buffer)
    {
        (void)size;
        (void)buffer;
        return 0;
    }
    // The peer has sent a whole request and waits for the answer: what it sent is acknowledged now
    // (TCP: at once, not when the system's delayed acknowledgement would, some 40 ms later), so that
    // what its system holds back until then under Nagle's rule (a small last write right behind the
    // request: its close notification or close frame) arrives now. Nothing by default. Any thread,
    // under any lock of the caller.
    virtual void acknowledgeReceived() {}
    // The stream to write to outside onWrite; valid as long as the channel lives, never null.
    virtual IWriteDataStream* getWriteDataStream() = 0;
    // The one call for "my interest changed": the handler's hasDataToWrite or wantsToRead may now
    // say more than when the reactor last asked (bytes were queued on another thread, room was made
    // for more input, reading may resume). The reactor keeps what it watches between its waits and
    // asks the handler again only after the handler's own callbacks and after this call; a handler
    // that wants more and does not call it is not asked again. A handler that wants less and does
    // not call it gets at most one more callback before it is asked again; the call stops the
    // events at once. Any thread, under any lock (it takes only leaf
    // locks, none that a callback takes). Nothing by default.
    virtual void notifyInterestChanged() {}
    // The connection above has passed its opening steps with the peer (its handshake was answered
    // and handed on): a channel that holds an unknown peer to tighter bounds than a known one (a
    // WebSocket server's message size) lifts them now. Nothing by default. Any thread, under any
    // lock of the caller: it takes none but the channel's own, under which no handler is called.
    virtual void markEstablished() {}
    // The peer has sent a message past the channel's bound (a WebSocket server's before
    // markEstablished), and the channel has failed the connection for it (close status 1009)
    // before any of that message reached the handler: what the handler hears then (onError) is
    // that refusal, not a peer that left. false by default. Any thread, under any lock: it takes
    // none.
    virtual bool refusedOversizedMessage() const { return false; }
    // The channel's own opening with the peer, as it stands; for a server's channel (the default:
    // none). Any thread, under any lock of the caller: it takes only the channel's own, under
    // which no handler is called.
    virtual ChannelOpening opening() const { return ChannelOpening(); }
    // The place the connection holds among those not handed a session yet (IClientPlace), borrowed:
    // whoever holds the connection for its hand-over keeps it and leaves it then; the channel leaves
    // it as it closes. Null for a channel that holds none (one a process opened, the default). Any
    // thread.
    virtual IClientPlace* clientPlace() const { return nullptr; }
    // The reactor whose loop drives the channel: the one an accepted channel was handed to (also
    // before it is registered there, and after it closed), the one a channel opened was registered
    // with; for a channel layered on another, the one below's. Another connection that is to share
    // the channel's thread (a relay's other end) is opened on it. Null when none is known (a
    // double, the default). Any thread.
    virtual Common::SmartPtr<IReactor> drivenBy() const { return nullptr; }
    // The channel's reading stream (the one onRead is given) and its writing stream move bytes to
    // and from a pipe without copying them (IReadDataStream::spliceInto,
    // IWriteDataStream::spliceFrom): a plain socket, in a process that ignores SIGPIPE (a splice
    // into a socket whose peer has gone cannot be kept from raising it). false by default. Any
    // thread, under any lock.
    virtual bool splicesThroughPipes() const { return false; }
    // The current handler, borrowed; null when none.
    virtual IChannelHandler* getChannelHandler() const = 0;
    // References the new handler, then releases the old one; null detaches. Called before the
    // channel is registered, or on the reactor thread inside a callback; takes no lock.
    virtual void setChannelHandler(IChannelHandler* handler) = 0;
};

} // namespace net
