/*
 * Builds the exception from a narrow or wide message; the base gets false for its log flag, so a
 * wanted log entry is written here, under this class's own logger name.
 */
#include "ZERB/RemoteNullPointerException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.RemoteNullPointerException";
} // namespace

RemoteNullPointerException::RemoteNullPointerException(const char* message, bool log) : RemoteException(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

RemoteNullPointerException::RemoteNullPointerException(const wchar_t* message, bool log)
    : RemoteException(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

RemoteNullPointerException::~RemoteNullPointerException() = default;

} // namespace ZERB
