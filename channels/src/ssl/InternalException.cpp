#include "ssl/InternalException.h"

#include <log4cxx/logger.h>

namespace ssl {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.ssl.InternalException");
    return instance;
}

} // namespace

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

} // namespace ssl
