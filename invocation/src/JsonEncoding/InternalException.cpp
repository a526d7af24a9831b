/*
 * Hands the message to the base exception and, only when the caller asks, logs it under a name of
 * its own.
 */
#include "JsonEncoding/InternalException.h"

namespace JsonEncoding {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.JsonEncoding.InternalException";
} // namespace

InternalException::InternalException(const char* message, bool log) : ZERB::RuntimeException(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

InternalException::~InternalException() = default;

} // namespace JsonEncoding
