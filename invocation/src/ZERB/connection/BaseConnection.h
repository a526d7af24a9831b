// The common base of the connections a connection store keeps.
#pragma once

#include "ZERB/IConnection.h"
#include "net/IChannelHandler.h"

namespace ZERB {

// Counted. A connection that is also the handler of its channel: a packet connection, or one side
// of a forwarding relay. The reactor thread of the store's reactor calls its channel handler
// operations; the IConnection operations may run on any thread.
class BaseConnection : public virtual IConnection, public virtual net::IChannelHandler
{
public:
    ~BaseConnection() override {}
};

} // namespace ZERB
