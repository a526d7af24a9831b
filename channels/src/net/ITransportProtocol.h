// One transport, registered in the channel factory under the URI scheme it serves.
#pragma once

#include "Common/IRefCnt.h"

namespace net {

class IChannel;
class IChannelAcceptor;
class IChannelHandler;
class IChannelServer;
class IReactor;

// openChannel and startChannelServer may be called from any thread and block it for the whole
// set-up. reactor must come from IReactor::createInstance; handler and acceptor are referenced by
// what is created; uri and options (Key=value;... or null) are only read during the call. Failures
// are thrown as net::Exception subclasses.
class ITransportProtocol : public virtual Common::IRefCnt
{
public:
    // The scheme it serves, e.g. "tcp".
    virtual const char* getName() const = 0;
    // Connects, creates the channel, sets handler on it and registers it with reactor. The result
    // is already referenced by the reactor; the caller wraps it in a Common::SmartPtr at once.
    virtual IChannel* openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                  const char* options) = 0;
    // Binds and listens on uri, creates the server (which references acceptor) and registers it.
    virtual IChannelServer* startChannelServer(IReactor* reactor, const char* uri, IChannelAcceptor* acceptor,
                                               const char* options) = 0;
    ~ITransportProtocol() override {}
};

} // namespace net
