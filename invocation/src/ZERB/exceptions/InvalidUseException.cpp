/*
 * Reports a wrong use of the interface, with a narrow or a wide message.
 */
#include "ZERB/InvalidUseException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.InvalidUseException";
} // namespace

// The base is told not to log; otherwise the message would appear twice, once under the base's
// logger name.
InvalidUseException::InvalidUseException(const char* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

InvalidUseException::InvalidUseException(const wchar_t* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

InvalidUseException::~InvalidUseException() = default;

} // namespace ZERB
