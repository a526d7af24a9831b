// Transports by scheme: opens channels and starts channel servers for URIs.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "net/IChannel.h"
#include "net/IChannelServer.h"
#include "net/SocketOptions.h"
#include "trellon_export.h"

namespace net {

class IChannelAcceptor;
class IChannelHandler;
class IReactor;
class ITransportProtocol;

// No lock: openChannel, startChannelServer and getTransportProtocol only read the registry and may
// run on several threads at once; registering and unregistering must not overlap any other use.
class IChannelFactory : public Common::IRefCnt
{
public:
    ~IChannelFactory() override {}
    // Adds a transport under its getName() and references it. Throws net::Exception when the name
    // is taken (the caller then keeps the transport).
    virtual void registerTransportProtocol(ITransportProtocol* transport) = 0;
    // Removes and releases the transport of that name; an unknown name is ignored.
    virtual void unregisterTransportProtocol(const char* name) = 0;
    // The transport of that name, borrowed; null when none. Names are case-sensitive.
    virtual ITransportProtocol* getTransportProtocol(const char* name) const = 0;
    // Chooses the transport by the URI's scheme and forwards the arguments unchanged (see
    // ITransportProtocol, also for ownership: the result carries a reference held for the caller).
    // An unknown scheme throws net::Exception.
    virtual Common::SmartPtr<IChannel> openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                                   const char* options) = 0;
    virtual Common::SmartPtr<IChannelServer> startChannelServer(IReactor* reactor, const char* uri,
                                                                IChannelAcceptor* acceptor, const char* options) = 0;

    // A factory with every transport of the library, each with its own copy of options; count 0.
    static TRELLON_EXPORT IChannelFactory* create(SocketOptions options);
};

} // namespace net
