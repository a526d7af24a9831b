#include "net/RuntimeException.h"

#include <log4cxx/logger.h>

namespace net {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("trellon.net.RuntimeException");
    return instance;
}

} // namespace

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
