// The user of a channel server: decides about every accepted connection.
#pragma once

#include "Common/IRefCnt.h"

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
    ~IChannelAcceptor() override {}
};

} // namespace net
