/*
 * Passes false for log to its base and logs the message itself, so that it appears under this
 * class's own logger name.
 */
#include "ZERB/InternalException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.Core.InternalException";
} // namespace

InternalException::InternalException(const char* message, bool log) : RuntimeException(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

InternalException::~InternalException() = default;

} // namespace ZERB
