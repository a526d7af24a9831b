#include "websocket/InternalException.h"

#include <log4cxx/logger.h>

namespace websocket {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.websocket.InternalException");
    return instance;
}

} // namespace

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

InternalException::InternalException(const std::string& message, bool log) : InternalException(message.c_str(), log) {}

} // namespace websocket
