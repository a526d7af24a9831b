#include "net/InternalException.h"

#include <log4cxx/logger.h>

namespace net {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.net.InternalException");
    return instance;
}

} // namespace

InternalException::InternalException(const char* message, bool log) : RuntimeException(message, false)
{
    if (log)
        LOG4CXX_WARN(logger(), message);
}

} // namespace net
