/*
 * A RuntimeException with its own logger name, built from narrow or wide text.
 */
#include "ZERB/RemoteException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.RemoteException";
} // namespace

// The base gets false for log, which leaves the logging to the body below, under this class's
// name.
RemoteException::RemoteException(const char* message, bool log) : RuntimeException(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

RemoteException::RemoteException(const wchar_t* message, bool log) : RuntimeException(message, false)
{
    if (log)
        logMessage(kLoggerName, message);
}

RemoteException::~RemoteException() = default;

} // namespace ZERB
