/*
 * Hands the message to the base exception and, if asked, logs it as a warning during construction.
 */
#include "net/InternalException.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>

namespace net {

COMMON_DEFINE_LOGGER(logger, "trellon.net.InternalException")

InternalException::InternalException(const char* message, bool log) : RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

} // namespace net
