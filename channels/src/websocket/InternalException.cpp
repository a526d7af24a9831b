/*
 * Builds the WebSocket error and, with log set, writes its message at WARN.
 */
#include "websocket/InternalException.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>

namespace websocket {

COMMON_DEFINE_LOGGER(logger, "trellon.websocket.InternalException")

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

// Delegates through c_str(), so text after an embedded zero byte is lost.
InternalException::InternalException(const std::string& message, bool log) : InternalException(message.c_str(), log) {}

} // namespace websocket
