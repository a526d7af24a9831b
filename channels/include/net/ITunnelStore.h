// Byte tunnels: each accepted channel on a local URI is joined to a new channel to a remote URI.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"
#include "net/ITunnelService.h"
#include "trellon_export.h"

namespace net {

class IChannelFactory;
class IReactor;

// Owns the tunnels it starts and the one connector thread ("trellon.TunnelCreatorThread") that
// opens their far channels, one at a time. Its operations are called from the user's threads, never
// from the reactor thread of its reactor (they wait for it).
//
// A store that has started a tunnel keeps itself alive (its services, connector and tunnels refer
// to it) until shutdown: call shutdown before releasing the last reference.
class ITunnelStore : public virtual Common::IRefCnt
{
public:
    // Listens on localUri and tunnels every accepted channel to remoteUri. The URIs are required;
    // either option string may be null (none). Returns the new service with a reference held for
    // the caller; the store keeps it registered until it or the store is closed. Throws
    // net::Exception when a URI does not parse or the channel server cannot start.
    virtual Common::SmartPtr<ITunnelService> startTunnel(const char* localUri, const char* localOptions,
                                                         const char* remoteUri, const char* remoteOptions) = 0;
    // Closes every service (no new tunnels), then stops the connector: tunnels still waiting for
    // their far side are closed, tunnels already joined keep running. A later startTunnel works again.
    virtual void stopTunnels() = 0;
    // stopTunnels, then closes every tunnel; returns when none is left.
    virtual void shutdown() = 0;
    ~ITunnelStore() override {}

    // A new store, count 0. reactor null: the store makes a select reactor of its own (dead-socket
    // check every 5000 ms, time-out 300000 ms, select time-out 20 ms), starts it with the first
    // tunnel and stops it in shutdown; a given reactor is never started or stopped by the store.
    // factory null: a channel factory over default socket options. bufferSize: bytes each tunnel
    // side holds while the other side cannot take them; net::Exception unless 1 to 2147483647.
    static TRELLON_EXPORT ITunnelStore* createInstance(IReactor* reactor, IChannelFactory* factory,
                                                       unsigned long bufferSize);
};

} // namespace net
