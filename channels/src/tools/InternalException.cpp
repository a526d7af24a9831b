/*
 * Hands the message to the base with false and writes the WARN itself, giving one record per
 * failure.
 */
#include "tools/InternalException.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>

namespace tools {

COMMON_DEFINE_LOGGER(logger, "trellon.tools.InternalException")

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

} // namespace tools
