/*
 * Carries a narrow or wide message to Exception with false as its log flag; the constructor body
 * does the optional logging, under this class's logger.
 */
#include "ZERB/TimeOutException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.TimeOutException";
} // namespace

TimeOutException::TimeOutException(const char* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

TimeOutException::TimeOutException(const wchar_t* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

TimeOutException::~TimeOutException() = default;

} // namespace ZERB
