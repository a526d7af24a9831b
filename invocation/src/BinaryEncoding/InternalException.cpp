#include "BinaryEncoding/InternalException.h"

namespace BinaryEncoding {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.BinaryEncoding.InternalException";
} // namespace

InternalException::InternalException(const char* message, bool log) : ZERB::RuntimeException(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

InternalException::~InternalException() = default;

} // namespace BinaryEncoding
