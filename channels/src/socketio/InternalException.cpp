/*
 * Builds the socket layer's exception; the log flag is acted on here, and the base gets false.
 */
#include "socketio/InternalException.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>

namespace socketio {

COMMON_DEFINE_LOGGER(logger, "trellon.socketio.InternalException")

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

} // namespace socketio
