// The user of a channel server: decides about every accepted connection.
#pragma once

#include "Common/IRefCnt.h"
#include "net/URI.h"

#include <cstdint>
#include <string>

namespace net {

class IChannel;
class IChannelHandler;

class IChannelAcceptor : public virtual Common::IRefCnt
{
public:
    // On the reactor thread, with no lock of the channel library held, for every accepted
    // connection: channel is new, not yet registered, without handler. Returns its handler
    // (usually new, count 0) or null to refuse; the transport then sets the handler and registers
    // the channel, or closes it. An exception is caught and logged, and the channel closed. An
    // acceptor that keeps the channel takes its own reference.
    virtual IChannelHandler* accept(IChannel* channel) = 0;
    // The client that the connection from peer (an accepted socket's address, numeric) counts for
    // where accepted connections wait for their turn, one client's after another's, and whose
    // turns its channel's work takes on the reactor until the connection above is established
    // (IChannel::markEstablished): the peer's host by default. On the reactor thread, before accept; must not throw.
    virtual std::string clientOf(const URI& peer) { return peer.getHost(); }
    // A connection from peer was accepted but turned away unread before it became a channel (too
    // many connections of its client waited, or the server closed): its socket is closed, after
    // bytes bytes that it had sent (0: none, as a balancer's health check) were read and dropped;
    // why says what happened. On the reactor thread, or the closing thread; must not throw.
    // Nothing by default.
    virtual void turnedAway(const URI& peer, uint64_t bytes, const char* why)
    {
        (void)peer;
        (void)bytes;
        (void)why;
    }
    ~IChannelAcceptor() override {}
};

} // namespace net
