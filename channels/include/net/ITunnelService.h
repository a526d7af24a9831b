// One started tunnel: the listening side that accepts the channels to be tunnelled.
#pragma once

#include "Common/IRefCnt.h"

namespace net {

class ITunnelService : public virtual Common::IRefCnt
{
public:
    ~ITunnelService() override {}
    // The URI the service listens on, with the port the system chose when none was asked for.
    // Fixed once startTunnel has returned; lives as long as the service.
    virtual const char* getLocalURI() const = 0;
    // Stops listening and leaves the store; tunnels it accepted run on. A second call does nothing.
    // Any thread; like IChannelServer::close it may wait for the reactor thread.
    virtual void close() = 0;
};

} // namespace net
