/*
 * Turns a narrow or wide message into an exception; Exception is told not to log, because the
 * constructor body does so under this class's logger when log is true.
 */
#include "ZERB/VersionMismatchException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.VersionMismatchException";
} // namespace

VersionMismatchException::VersionMismatchException(const char* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

VersionMismatchException::VersionMismatchException(const wchar_t* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

VersionMismatchException::~VersionMismatchException() = default;

} // namespace ZERB
