/*
 * Sorts the exception in flight by rethrowing it, then logs one line.
 */
#include "net/ExceptionLogging.h"

#include <exception>

namespace net {

void logCaughtException(const log4cxx::LoggerPtr& logger, const std::string& action)
{
    try
    {
        // Outside a catch block this would call std::terminate.
        throw;
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger, action << " failed due to exception: '" << e.what() << "'");
    }
    catch (...)
    {
        LOG4CXX_ERROR(logger, action << " failed due to an unknown exception caught");
    }
}

} // namespace net
