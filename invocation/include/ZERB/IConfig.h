// The settings of one invocation core.
#pragma once

#include "Common/IRefCnt.h"

#include <iosfwd>

namespace ZERB {

// Counted; standardConfig() hands one out with a count of 0, and the core keeps a reference for its
// whole life. It has no lock: the embedding program fills it (load, setters) before it creates the
// core, and from then on only the getters run, on any thread. Time-outs, delays and intervals are
// milliseconds, sizes bytes. No setter checks a range; the core checks what it cannot run with.
class IConfig : public virtual Common::IRefCnt
{
public:
    ~IConfig() override {}

    // Writes every setting as one styled JSON object, members in byte order of their keys.
    virtual void store(std::ostream& out) const = 0;
    // Takes over the settings that a JSON object read from in holds, in the order of the getters
    // below; members of another JSON type than the setting are ignored. An empty or unreadable
    // stream changes nothing. Throws ZERB::InternalException "json parse error" (logged) for text
    // that is not JSON, or not an object or null, before anything changes; an integer outside the
    // 32-bit range throws std::runtime_error "long out of integer range", and the settings read
    // before it keep their new values.
    virtual void load(std::istream& in) = 0;

    virtual int getInvocationTimeout() const = 0;
    virtual void setInvocationTimeout(int const& value) = 0;
    virtual int getConnectTimeout() const = 0;
    virtual void setConnectTimeout(int const& value) = 0;
    virtual int getDispatcherThreads() const = 0;
    virtual void setDispatcherThreads(int const& value) = 0;
    virtual int getForwardBufferSize() const = 0;
    virtual void setForwardBufferSize(int const& value) = 0;
    virtual int getSocketBufferSize() const = 0;
    virtual void setSocketBufferSize(int const& value) = 0;
    virtual int getSlaveRegisterTimeout() const = 0;
    virtual void setSlaveRegisterTimeout(int const& value) = 0;
    virtual int getSlaveUnregisterTimeout() const = 0;
    virtual void setSlaveUnregisterTimeout(int const& value) = 0;
    virtual int getHeartbeatPollDelay() const = 0;
    virtual void setHeartbeatPollDelay(int const& value) = 0;
    virtual int getHeartbeatInvokeTimeout() const = 0;
    virtual void setHeartbeatInvokeTimeout(int const& value) = 0;
    virtual bool isJSONAllowed() const = 0;
    virtual void setJSONAllowed(bool value) = 0;
    virtual bool isBinaryAllowed() const = 0;
    virtual void setBinaryAllowed(bool value) = 0;
    // Deprecated, as are SSLAllowed and WebSocketAllowed: kept and stored, but every transport
    // stays available; the core only warns when one is false.
    virtual bool isTCPAllowed() const = 0;
    virtual void setTCPAllowed(bool value) = 0;
    virtual bool isSSLAllowed() const = 0;
    virtual void setSSLAllowed(bool value) = 0;
    virtual int getBinaryPacketBufferSize() const = 0;
    virtual void setBinaryPacketBufferSize(int const& value) = 0;
    // The character set of narrow strings; valid until the next setActiveCharSet or the object's
    // end. The setter copies its argument; null throws ZERB::InvalidUseException.
    virtual char const* getActiveCharSet() const = 0;
    virtual void setActiveCharSet(char const* value) = 0;
    virtual int getCoInitModel() const = 0;
    virtual void setCoInitModel(int const& value) = 0;
    virtual int reactor_getDeadSocketCheckInterval() const = 0;
    virtual void reactor_setDeadSocketCheckInterval(int value) = 0;
    virtual int reactor_getDeadSocketTimeout() const = 0;
    virtual void reactor_setDeadSocketTimeout(int value) = 0;
    virtual int reactor_getSelectTimeout() const = 0;
    virtual void reactor_setSelectTimeout(int value) = 0;
    virtual bool socket_isLingerEnabled() const = 0;
    virtual void socket_setLingerEnabled(bool value) = 0;
    virtual bool socket_isKeepAliveEnabled() const = 0;
    virtual void socket_setKeepAliveEnabled(bool value) = 0;
    virtual bool socket_isTcpNoDelayEnabled() const = 0;
    virtual void socket_setTcpNoDelayEnabled(bool value) = 0;
    virtual bool socket_isReuseAddressEnabled() const = 0;
    virtual void socket_setReuseAddressEnabled(bool value) = 0;
    virtual bool socket_isIpv6OnlyEnabled() const = 0;
    virtual void socket_setIpv6OnlyEnabled(bool value) = 0;
    virtual int socket_getBackingLog() const = 0;
    virtual void socket_setBackingLog(int const& value) = 0;
    virtual bool isWebSocketAllowed() const = 0;
    virtual void setWebSocketAllowed(bool value) = 0;
    // Of the resolve tasks in progress at once (ResolveTasksInProgress), how many the requests of
    // one client address hold; at least 1; one above ResolveTasksInProgress is bounded by it.
    virtual int getResolveTasksPerAddress() const = 0;
    virtual void setResolveTasksPerAddress(int const& value) = 0;
    // How many resolve tasks (a resolver's work that waits, such as a program's start) are in
    // progress at once; 0, the default: two for each processor the process may run on.
    virtual int getResolveTasksInProgress() const = 0;
    virtual void setResolveTasksInProgress(int const& value) = 0;
    // How many leading bits of an IPv6 client's address name one client address, by which the
    // resolve tasks' places are shared (an IPv4 client is its address); 1 to 128, 64 by default, as
    // one host commonly holds a whole /64.
    virtual int getClientIPv6PrefixLength() const = 0;
    virtual void setClientIPv6PrefixLength(int const& value) = 0;
    // How many reactors the connections the core accepts are spread over, its own among them, so
    // that their work is shared by as many threads: each accepted connection, and the connection a
    // hand-off opens for it, stays on one for its whole life. 1, the default: the core's own alone;
    // 0: one for each processor the process may run on (Common::ProcessorBudget).
    virtual int reactor_getCount() const = 0;
    virtual void reactor_setCount(int const& value) = 0;
};

} // namespace ZERB
