// A listening socket that hands accepted channels to its acceptor.
#pragma once

#include "Common/IRefCnt.h"

namespace net {

// Returned by ITransportProtocol::startChannelServer with a reference held for the caller; the
// reactor holds one of its own while the server is registered.
class IChannelServer : public virtual Common::IRefCnt
{
public:
    ~IChannelServer() override {}
    // The URI it listens on, with a host name: "localhost" for loopback, this machine's name for
    // the wildcard address. Lives as long as the server.
    virtual const char* getLocalURI() const = 0;
    // Stops listening: leaves the reactor and closes the socket; a second call does nothing more.
    // Any thread, with the same waiting rule as IChannel::close.
    virtual void close() = 0;
};

} // namespace net
