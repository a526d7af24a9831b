// An established connection: a packet connection or one side of a forwarding relay.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class ICore;

// Counted. Every operation may run on any thread. Packets and packet receivers keep a counted
// reference to the connection they were made for.
class IConnection : public virtual Common::IRefCnt
{
public:
    ~IConnection() override {}
    // The channel's local URI followed by the resource; valid while the connection lives.
    virtual const char* getLocalURI() const = 0;
    // The channel's remote URI followed by the resource: the key under which the connection store
    // keeps the connection. The local URI of one end is the remote URI of the other.
    virtual const char* getRemoteURI() const = 0;
    // "{Passive|Active, <encoding>, <local> <-> <remote>}"; valid while the connection lives.
    virtual const char* ToString() const = 0;
    // The core, not referenced; null once the connection has closed.
    virtual ICore* getCore() const = 0;
    // False once the connection has closed, by either side.
    virtual bool isOpen() const = 0;
    // Closes the connection from this side. flush first lets the packets already queued go out,
    // waiting up to one second. Not on the reactor thread that serves the connection (a flush there
    // cannot progress and waits the whole second).
    virtual void close(bool flush) = 0;
};

} // namespace ZERB
