/*
 * Passes the narrow or wide message to Exception with logging off, then logs it here on request,
 * so the entry carries this class's logger name.
 */
#include "ZERB/RuntimeException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.RuntimeException";
} // namespace

RuntimeException::RuntimeException(const char* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

RuntimeException::RuntimeException(const wchar_t* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

RuntimeException::~RuntimeException() = default;

} // namespace ZERB
