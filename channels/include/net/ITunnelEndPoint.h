// One side of a tunnel, as the tunnel store sees it.
#pragma once

#include "Common/IRefCnt.h"

namespace net {

class ITunnelEndPoint : public virtual Common::IRefCnt
{
public:
    ~ITunnelEndPoint() override {}
    // The own channel's URIs and the description built from them; empty (the description:
    // "{Not fully initialized TunnelEndpoint}") until a channel is attached. Read without a lock:
    // they are fixed before the end point is registered with its store.
    virtual const char* getLocalURI() const = 0;
    virtual const char* getRemoteURI() const = 0;
    virtual const char* ToString() const = 0;
    // True while the end point holds its channel.
    virtual bool isOpen() const = 0;
    // Ends both sides of the tunnel: both channels are closed and both end points leave the store.
    // Any thread; holds none of the tunnel's locks when it closes the channels.
    virtual void close() = 0;
};

} // namespace net
