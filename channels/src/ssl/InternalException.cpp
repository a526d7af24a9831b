#include "ssl/InternalException.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>

namespace ssl {

COMMON_DEFINE_LOGGER(logger, "trellon.ssl.InternalException")

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

} // namespace ssl
