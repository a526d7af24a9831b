// The one implementation of the core's configuration.
#pragma once

#include "ZERB/IConfig.h"
#include "net/SocketOptions.h"

#include <string>

namespace ZERB {

// Every setting starts at its default; the character set is the current locale's, taken once by
// the constructor. Count 0 after construction. No lock (see IConfig).
class Config : public virtual IConfig
{
public:
    Config();

    // What a core cannot run with: DispatcherThreads, ForwardBufferSize, BinaryPacketBufferSize or
    // ResolveTasksPerAddress below 1, or ResolveTasksInProgress below 0, throws ZERB::InvalidUseException
    // (logged) "invalid configuration: '<key>' is <value>, it must be at least <least>", and a
    // ClientIPv6PrefixLength outside 1 to 128 "..., it must be from 1 to 128", for the first such
    // setting in slot order. Works on any IConfig.
    static void checkUsableByCore(const IConfig& config);

    // Writes every setting, defaults included, so loading the text into another Config reproduces
    // this one.
    void store(std::ostream& out) const override;
    // Overlays the current values: only keys present with a fitting type are changed. An empty
    // stream changes nothing, and text that is not one JSON object throws ZERB::InternalException
    // before a setting is touched.
    void load(std::istream& in) override;

    // The setters of the integer settings store the value as given, without a range check;
    // checkUsableByCore is where a value that a core cannot run with is refused.
    int getInvocationTimeout() const override { return m_invocationTimeout; }
    void setInvocationTimeout(int const& value) override { m_invocationTimeout = value; }
    int getConnectTimeout() const override { return m_connectTimeout; }
    void setConnectTimeout(int const& value) override { m_connectTimeout = value; }
    // Core::build casts this to size_t, where -1 would become a huge number, so the lower bound of
    // 1 has to be checked before a core starts.
    int getDispatcherThreads() const override { return m_dispatcherThreads; }
    void setDispatcherThreads(int const& value) override { m_dispatcherThreads = value; }
    int getForwardBufferSize() const override { return m_forwardBufferSize; }
    void setForwardBufferSize(int const& value) override { m_forwardBufferSize = value; }
    int getSocketBufferSize() const override { return m_socketBufferSize; }
    void setSocketBufferSize(int const& value) override { m_socketBufferSize = value; }
    int getSlaveRegisterTimeout() const override { return m_slaveRegisterTimeout; }
    void setSlaveRegisterTimeout(int const& value) override { m_slaveRegisterTimeout = value; }
    int getSlaveUnregisterTimeout() const override { return m_slaveUnregisterTimeout; }
    void setSlaveUnregisterTimeout(int const& value) override { m_slaveUnregisterTimeout = value; }
    int getHeartbeatPollDelay() const override { return m_heartbeatPollDelay; }
    void setHeartbeatPollDelay(int const& value) override { m_heartbeatPollDelay = value; }
    int getHeartbeatInvokeTimeout() const override { return m_heartbeatInvokeTimeout; }
    void setHeartbeatInvokeTimeout(int const& value) override { m_heartbeatInvokeTimeout = value; }
    // Core::build reads this once, to decide whether the JSON protocol is created and registered;
    // a later change neither adds the protocol to a running core nor removes it.
    bool isJSONAllowed() const override { return m_jsonAllowed; }
    void setJSONAllowed(bool value) override { m_jsonAllowed = value; }
    // Read once in Core::build, as for JSON; when false, BinaryPacketBufferSize goes unused there
    // but must still be at least 1 for checkUsableByCore.
    bool isBinaryAllowed() const override { return m_binaryAllowed; }
    void setBinaryAllowed(bool value) override { m_binaryAllowed = value; }
    // Setting this to false disables nothing in Core::build, which only logs that the option is
    // ignored; SSLAllowed and WebSocketAllowed are treated the same.
    bool isTCPAllowed() const override { return m_tcpAllowed; }
    void setTCPAllowed(bool value) override { m_tcpAllowed = value; }
    bool isSSLAllowed() const override { return m_sslAllowed; }
    void setSSLAllowed(bool value) override { m_sslAllowed = value; }
    int getBinaryPacketBufferSize() const override { return m_binaryPacketBufferSize; }
    void setBinaryPacketBufferSize(int const& value) override { m_binaryPacketBufferSize = value; }
    // Points into m_activeCharSet: a later setActiveCharSet, also one made by load, or the end of
    // this object can make the pointer invalid, so a caller that keeps the text must copy it.
    char const* getActiveCharSet() const override { return m_activeCharSet.c_str(); }
    // A null text throws ZERB::InvalidUseException (logged) and changes nothing.
    void setActiveCharSet(char const* value) override;
    int getCoInitModel() const override { return m_coInitModel; }
    void setCoInitModel(int const& value) override { m_coInitModel = value; }
    int reactor_getDeadSocketCheckInterval() const override { return m_deadSocketCheckInterval; }
    void reactor_setDeadSocketCheckInterval(int value) override { m_deadSocketCheckInterval = value; }
    int reactor_getDeadSocketTimeout() const override { return m_deadSocketTimeout; }
    void reactor_setDeadSocketTimeout(int value) override { m_deadSocketTimeout = value; }
    int reactor_getSelectTimeout() const override { return m_selectTimeout; }
    void reactor_setSelectTimeout(int value) override { m_selectTimeout = value; }
    // 0 is accepted by checkUsableByCore, a negative count is not.
    int reactor_getCount() const override { return m_reactorCount; }
    void reactor_setCount(int const& value) override { m_reactorCount = value; }
    // The five socket flags and the backlog have no members of their own here; each accessor reads
    // or writes one field of m_socketOptions.
    bool socket_isLingerEnabled() const override { return m_socketOptions.linger; }
    void socket_setLingerEnabled(bool value) override { m_socketOptions.linger = value; }
    bool socket_isKeepAliveEnabled() const override { return m_socketOptions.keepAlive; }
    void socket_setKeepAliveEnabled(bool value) override { m_socketOptions.keepAlive = value; }
    bool socket_isTcpNoDelayEnabled() const override { return m_socketOptions.tcpNoDelay; }
    void socket_setTcpNoDelayEnabled(bool value) override { m_socketOptions.tcpNoDelay = value; }
    bool socket_isReuseAddressEnabled() const override { return m_socketOptions.reuseAddress; }
    void socket_setReuseAddressEnabled(bool value) override { m_socketOptions.reuseAddress = value; }
    bool socket_isIpv6OnlyEnabled() const override { return m_socketOptions.ipv6Only; }
    void socket_setIpv6OnlyEnabled(bool value) override { m_socketOptions.ipv6Only = value; }
    int socket_getBackingLog() const override { return m_socketOptions.backlog; }
    void socket_setBackingLog(int const& value) override { m_socketOptions.backlog = value; }
    bool isWebSocketAllowed() const override { return m_webSocketAllowed; }
    void setWebSocketAllowed(bool value) override { m_webSocketAllowed = value; }
    int getResolveTasksPerAddress() const override { return m_resolveTasksPerAddress; }
    void setResolveTasksPerAddress(int const& value) override { m_resolveTasksPerAddress = value; }
    // 0, the default, is allowed here, unlike for ResolveTasksPerAddress, which needs at least 1.
    int getResolveTasksInProgress() const override { return m_resolveTasksInProgress; }
    void setResolveTasksInProgress(int const& value) override { m_resolveTasksInProgress = value; }
    // An IPv6 address has 128 bits, hence the range of 1 to 128 that checkUsableByCore asks for.
    int getClientIPv6PrefixLength() const override { return m_clientIPv6PrefixLength; }
    void setClientIPv6PrefixLength(int const& value) override { m_clientIPv6PrefixLength = value; }

private:
    // Members are initialized in the order they are declared, so keep this list and the
    // constructor's initializers in step. A core holds the very object it was started with, not a
    // snapshot: a setter changes what later readers see, while values that Core::build has already
    // passed on stay as they were.
    int m_invocationTimeout;
    int m_connectTimeout;
    int m_dispatcherThreads;
    int m_forwardBufferSize;
    int m_socketBufferSize;
    int m_slaveRegisterTimeout;
    int m_slaveUnregisterTimeout;
    int m_heartbeatPollDelay;
    int m_heartbeatInvokeTimeout;
    bool m_jsonAllowed;
    bool m_binaryAllowed;
    bool m_tcpAllowed;
    bool m_sslAllowed;
    int m_binaryPacketBufferSize;
    // Holds a copy, so the text given to setActiveCharSet may be freed afterwards.
    std::string m_activeCharSet;
    int m_coInitModel;
    int m_deadSocketCheckInterval;
    int m_deadSocketTimeout;
    int m_selectTimeout;
    int m_reactorCount;
    // Linger, keep-alive, no-delay, reuse-address, IPv6-only and backlog; its buffer sizes are not
    // used (SocketBufferSize gives both).
    net::SocketOptions m_socketOptions;
    bool m_webSocketAllowed;
    int m_resolveTasksPerAddress;
    int m_resolveTasksInProgress;
    // Defaults to the handshake thread's own constant, so the two cannot drift apart.
    int m_clientIPv6PrefixLength;
};

} // namespace ZERB
