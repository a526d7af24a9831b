/*
 * Keeps the core's settings, writes them as a JSON object, reads them back and checks the ones a
 * core depends on. One table pairs each JSON key with a kind, a getter and a setter; store walks
 * it to write all values, load walks it to apply those present in the text. Loading filters values
 * by type but not by range, which checkUsableByCore tests separately on whatever IConfig it is
 * given. Settings that load does not touch keep the value they had.
 */
#include "ZERB/core/Config.h"

#include "Common/CharSetConverter.h"
#include "Common/Logging.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "Json/Reader.h"
#include "Json/StyledWriter.h"
#include "Json/Value.h"

#include <log4cxx/logger.h>

#include <istream>
#include <limits>
#include <ostream>
#include <string>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.Config")

// One row per setting, in slot order, which is also the order in which load applies them. Reading
// and writing go through the interface, so the table is the one place that pairs a key with its
// getter and setter.
enum class Kind
{
    Integer,
    Flag,
    Text
};

// The lambdas that fill get and set capture nothing, so they convert to plain function pointers.
// set may rely on a value whose type matches kind, because load asks fits first.
struct Setting
{
    const char* key;
    Kind kind;
    Json::Value (*get)(const IConfig&);
    void (*set)(IConfig&, const Json::Value&);
};

// getter and setter are put into the lambdas by name, so they must be members of IConfig.
#define ZERB_INT_SETTING(key, getter, setter)                                                                          \
    {                                                                                                                  \
        key, Kind::Integer, [](const IConfig& c) { return Json::Value(c.getter()); },                                  \
            [](IConfig& c, const Json::Value& v) { c.setter(v.asInt()); }                                              \
    }
#define ZERB_FLAG_SETTING(key, getter, setter)                                                                         \
    {                                                                                                                  \
        key, Kind::Flag, [](const IConfig& c) { return Json::Value(c.getter()); },                                     \
            [](IConfig& c, const Json::Value& v) { c.setter(v.asBool()); }                                             \
    }

// store and load know only the keys in this table: a setting without a row is neither saved nor
// read. The key text is part of the file format, so after a rename load would skip the value in
// files written before.
const Setting settings[] = {
    ZERB_INT_SETTING("InvocationTimeout", getInvocationTimeout, setInvocationTimeout),
    ZERB_INT_SETTING("ConnectTimeout", getConnectTimeout, setConnectTimeout),
    ZERB_INT_SETTING("DispatcherThreads", getDispatcherThreads, setDispatcherThreads),
    ZERB_INT_SETTING("ForwardBufferSize", getForwardBufferSize, setForwardBufferSize),
    ZERB_INT_SETTING("SocketBufferSize", getSocketBufferSize, setSocketBufferSize),
    ZERB_INT_SETTING("SlaveRegisterTimeout", getSlaveRegisterTimeout, setSlaveRegisterTimeout),
    ZERB_INT_SETTING("SlaveUnregisterTimeout", getSlaveUnregisterTimeout, setSlaveUnregisterTimeout),
    ZERB_INT_SETTING("HeartbeatPollDelay", getHeartbeatPollDelay, setHeartbeatPollDelay),
    ZERB_INT_SETTING("HeartbeatInvokeTimeout", getHeartbeatInvokeTimeout, setHeartbeatInvokeTimeout),
    ZERB_FLAG_SETTING("JSONAllowed", isJSONAllowed, setJSONAllowed),
    ZERB_FLAG_SETTING("BinaryAllowed", isBinaryAllowed, setBinaryAllowed),
    ZERB_FLAG_SETTING("TCPAllowed", isTCPAllowed, setTCPAllowed),
    ZERB_FLAG_SETTING("SSLAllowed", isSSLAllowed, setSSLAllowed),
    ZERB_INT_SETTING("BinaryPacketBufferSize", getBinaryPacketBufferSize, setBinaryPacketBufferSize),
    {"ActiveCharSet", Kind::Text, [](const IConfig& c) { return Json::Value(c.getActiveCharSet()); },
     [](IConfig& c, const Json::Value& v) { c.setActiveCharSet(v.asString().c_str()); }},
    ZERB_INT_SETTING("CoInitModel", getCoInitModel, setCoInitModel),
    ZERB_INT_SETTING("reactorDeadSocketCheckInterval", reactor_getDeadSocketCheckInterval,
                     reactor_setDeadSocketCheckInterval),
    ZERB_INT_SETTING("reactorDeadSocketTimeout", reactor_getDeadSocketTimeout, reactor_setDeadSocketTimeout),
    ZERB_INT_SETTING("reactorSelectTimeout", reactor_getSelectTimeout, reactor_setSelectTimeout),
    ZERB_INT_SETTING("reactorCount", reactor_getCount, reactor_setCount),
    ZERB_FLAG_SETTING("socketLinger", socket_isLingerEnabled, socket_setLingerEnabled),
    ZERB_FLAG_SETTING("socketKeepAlive", socket_isKeepAliveEnabled, socket_setKeepAliveEnabled),
    ZERB_FLAG_SETTING("socketTcpNoDelay", socket_isTcpNoDelayEnabled, socket_setTcpNoDelayEnabled),
    ZERB_FLAG_SETTING("socketReuseAddress", socket_isReuseAddressEnabled, socket_setReuseAddressEnabled),
    ZERB_FLAG_SETTING("socketIpv6Only", socket_isIpv6OnlyEnabled, socket_setIpv6OnlyEnabled),
    ZERB_INT_SETTING("socketBackingLog", socket_getBackingLog, socket_setBackingLog),
    ZERB_FLAG_SETTING("WebSocketAllowed", isWebSocketAllowed, setWebSocketAllowed),
    ZERB_INT_SETTING("ResolveTasksPerAddress", getResolveTasksPerAddress, setResolveTasksPerAddress),
    ZERB_INT_SETTING("ResolveTasksInProgress", getResolveTasksInProgress, setResolveTasksInProgress),
    ZERB_INT_SETTING("ClientIPv6PrefixLength", getClientIPv6PrefixLength, setClientIPv6PrefixLength),
};

#undef ZERB_INT_SETTING
#undef ZERB_FLAG_SETTING

// Integers take every integer kind and the two booleans (as 1 and 0); numbers with a fraction,
// strings and containers never reach a setting.
bool fits(Kind kind, const Json::Value& value)
{
    switch (kind)
    {
    case Kind::Integer:
        return value.isIntegral();
    case Kind::Flag:
        return value.isBool();
    case Kind::Text:
        return value.isString();
    }
    // Met only by a value outside the three enumerators; load then leaves the setting alone.
    return false;
}

std::string localeCharSet()
{
    std::string name;
    Common::CharSetConverter::getCurrentLocaleCharSet(name);
    return name;
}

// Throws unless value lies within least and most (none: no bound above).
void requireWithin(const char* key, int value, int least, int most = std::numeric_limits<int>::max())
{
    if (value >= least && value <= most)
        return;
    // The int maximum doubles as the mark for no upper bound, so DispatcherThreads 0 is told "it
    // must be at least 1", while ClientIPv6PrefixLength 200 is told "it must be from 1 to 128".
    const std::string bounds = most == std::numeric_limits<int>::max()
                                   ? "at least " + std::to_string(least)
                                   : "from " + std::to_string(least) + " to " + std::to_string(most);
    throw InvalidUseException(
        ("invalid configuration: '" + std::string(key) + "' is " + std::to_string(value) + ", it must be " + bounds)
            .c_str(),
        true);
}

} // namespace

// m_socketOptions is not in the list, so the socket flags and the backlog start with the defaults
// of net::SocketOptions. The range-checked defaults written here as numbers, such as 3 dispatcher
// threads or 0 for ResolveTasksInProgress, pass checkUsableByCore.
Config::Config()
    : m_invocationTimeout(5000),
      m_connectTimeout(15000),
      m_dispatcherThreads(3),
      m_forwardBufferSize(1048576),
      m_socketBufferSize(0),
      m_slaveRegisterTimeout(30000),
      m_slaveUnregisterTimeout(5000),
      m_heartbeatPollDelay(30000),
      m_heartbeatInvokeTimeout(1000),
      m_jsonAllowed(true),
      m_binaryAllowed(true),
      m_tcpAllowed(true),
      m_sslAllowed(true),
      m_binaryPacketBufferSize(16384),
      m_activeCharSet(localeCharSet()),
      m_coInitModel(-1),
      m_deadSocketCheckInterval(5000),
      m_deadSocketTimeout(300000),
      m_selectTimeout(20),
      m_reactorCount(1),
      m_webSocketAllowed(true),
      m_resolveTasksPerAddress(16),
      m_resolveTasksInProgress(0),
      m_clientIPv6PrefixLength(ConnectionHandshakeThread::kIPv6PrefixLength)
{
}

// The calls run in turn and the first failure ends the check: with DispatcherThreads 0 and
// ClientIPv6PrefixLength 200 only the first is reported. reactorCount is tested last, and 0 is
// accepted there as it is for ResolveTasksInProgress.
void Config::checkUsableByCore(const IConfig& config)
{
    requireWithin("DispatcherThreads", config.getDispatcherThreads(), 1);
    requireWithin("ForwardBufferSize", config.getForwardBufferSize(), 1);
    requireWithin("BinaryPacketBufferSize", config.getBinaryPacketBufferSize(), 1);
    requireWithin("ResolveTasksPerAddress", config.getResolveTasksPerAddress(), 1);
    requireWithin("ResolveTasksInProgress", config.getResolveTasksInProgress(), 0);
    requireWithin("ClientIPv6PrefixLength", config.getClientIPv6PrefixLength(), 1, 128);
    requireWithin("reactorCount", config.reactor_getCount(), 0);
}

void Config::setActiveCharSet(char const* value)
{
    // Tested before the assignment, because assigning a null pointer to a std::string is
    // undefined.
    if (!value)
        throw InvalidUseException("IConfig::setActiveCharSet: argument 'value' should not be null", true);
    m_activeCharSet = value;
}

void Config::store(std::ostream& out) const
{
    LOG4CXX_TRACE(logger(), "store");
    Json::Value root(Json::typeObject);
    // Json::Value keeps object members sorted by key, so the text comes out in key order and not
    // in slot order; load depends on neither.
    for (const Setting& setting : settings)
        root[setting.key] = setting.get(*this);
    out << Json::StyledWriter().write(root);
}

void Config::load(std::istream& in)
{
    LOG4CXX_TRACE(logger(), "load");
    // An empty stream is accepted and changes nothing; without this test it would end in the parse
    // error below.
    if (in.peek() == std::istream::traits_type::eof())
        return;
    Json::Value root;
    // A top-level array, number, string or boolean holds no settings; such a file is as wrong as
    // one that does not parse, so it is refused the same way rather than silently ignored.
    if (!Json::Reader().parse(in, root) || !root.isObject())
        throw InternalException("json parse error", true);
    // The whole text has been parsed by now, so a syntax error changes no setting. Keys in the
    // text that the table lacks are ignored.
    for (const Setting& setting : settings)
    {
        if (!root.isMember(setting.key))
            continue;
        const Json::Value& value = root[setting.key];
        // A value of the wrong type is skipped without an error: on a fresh Config, ConnectTimeout
        // given as the string "20000" leaves 15000 in place. Range is not looked at, so
        // DispatcherThreads -5 is stored and refused only by checkUsableByCore.
        if (fits(setting.kind, value))
            setting.set(*this, value);
    }
}

} // namespace ZERB
