/*
 * Builds the encoding's exceptions and logs them under one logger name, throttled for errors that
 * come from a peer.
 */
#include "BinaryEncoding/InternalException.h"

namespace BinaryEncoding {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.BinaryEncoding.InternalException";
} // namespace

InternalException::InternalException(const char* message, bool log) : ZERB::RuntimeException(message, false)
{
    // Logged here because the base was told not to.
    if (log)
        logMessage(kLoggerName, message);
}

InternalException InternalException::fromPeer(const char* kind, const std::string& message)
{
    const std::string text = message.empty() ? std::string(kind) : message;
    logThrottled(kLoggerName, kind, text);
    // Already logged above, so the constructor must not log again.
    return InternalException(text.c_str(), false);
}

InternalException::~InternalException() = default;

} // namespace BinaryEncoding
