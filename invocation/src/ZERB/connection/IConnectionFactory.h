// What makes the connection for a channel once its handshake has agreed on it.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

namespace net {
class IChannel;
}

namespace ZERB {

class BaseConnection;

// Counted. Handed out by the connection store (a packet connection's factory,
// or one side of a forwarding relay); a handshake holds it from the decision
// until the connection is made.
class IConnectionFactory : public virtual Common::IRefCnt
{
public:
    ~IConnectionFactory() override {}
    // Makes the connection for channel, stores it where its kind is stored, and
    // returns it with a reference of the caller's; the handshake then makes it
    // the channel's handler. passive: the channel was accepted. encoding: the
    // agreed packet encoding. name: the resource (a provider's cookie for a
    // process that registered back). Null when no connection can be made (the
    // encoding is no longer there). May throw (a connection stored under the same
    // key meanwhile). Reactor thread, under the handshake lock, so it may take
    // the store's lock but must not wait for a handshake.
    virtual Common::SmartPtr<BaseConnection> createConnection(net::IChannel* channel, bool passive,
                                                              const char* encoding, const char* name) = 0;
};

} // namespace ZERB
