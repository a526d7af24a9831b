#include "socketio/ProxySocketConnect.h"

#include "socketio/Socket.h"

#include <log4cxx/logger.h>

namespace socketio {

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.socketio.ProxySocketConnect");
    return instance;
}

} // namespace

socket_t SocketConnectAttemptProxy(const net::URI& target, socket_options& options)
{
    LOG4CXX_INFO(logger(), "Connecting directly");
    return SocketConnect(target, options);
}

} // namespace socketio
