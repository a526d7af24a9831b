// One transport, registered in the channel factory under the URI scheme it serves.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelServer.h"

namespace net {

class IChannelAcceptor;
class IChannelHandler;
class IReactor;

// openChannel and startChannelServer may be called from any thread and block it for the whole
// set-up. reactor must come from IReactor::createInstance; handler and acceptor are referenced by
// what is created; uri and options (Key=value;... or null) are only read during the call. Failures
// are thrown as net::Exception subclasses.
//
// Ownership: what they create is returned with a reference held for the caller. The reactor holds
// its own while the object is registered and may drop it at any moment (a peer that closes at
// once, a refusing acceptor on the other side, a sweep), so the returned pointer is the caller's
// guarantee that the object lives; a caller that lets it go keeps nothing it may touch.
class ITransportProtocol : public virtual Common::IRefCnt
{
public:
    // The scheme it serves, e.g. "tcp".
    virtual const char* getName() const = 0;
    // Connects, creates the channel, sets handler on it and registers it with reactor. The channel
    // may have ended already when this returns (its handler was told on the reactor thread); it is
    // still a valid object, whose close() does nothing more.
    virtual Common::SmartPtr<IChannel> openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                                   const char* options) = 0;
    // Binds and listens on uri, creates the server (which references acceptor) and registers it.
    virtual Common::SmartPtr<IChannelServer> startChannelServer(IReactor* reactor, const char* uri,
                                                                IChannelAcceptor* acceptor, const char* options) = 0;
    ~ITransportProtocol() override {}
};

} // namespace net
