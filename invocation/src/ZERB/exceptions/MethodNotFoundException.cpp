/*
 * Keeps the base from logging and, when asked, logs the message under its own logger name.
 */
#include "ZERB/MethodNotFoundException.h"

namespace ZERB {

MethodNotFoundException::MethodNotFoundException(const char* message, bool log) : Exception(message, false)
{
    if (log)
        logMessage("ZERB.Exceptions.MethodNotFoundException", message);
}

MethodNotFoundException::~MethodNotFoundException() = default;

} // namespace ZERB
