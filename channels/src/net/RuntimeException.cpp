/*
 * Builds the exception from narrow or wide text, passing the base false as its second argument; a
 * true log flag writes the message here as a warning.
 */
#include "net/RuntimeException.h"

#include "Common/Logging.h"

#include <log4cxx/logger.h>

namespace net {

COMMON_DEFINE_LOGGER(logger, "trellon.net.RuntimeException")

RuntimeException::RuntimeException(const char* message, bool log) : Exception(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

RuntimeException::RuntimeException(const wchar_t* message, bool log) : Exception(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

RuntimeException::~RuntimeException() = default;

} // namespace net
