/*
 * Pairs a message with an integer error code that getErrorCode hands back. The optional log entry
 * is written here, not by the base, and holds the message without the code.
 */
#include "ZERB/UserException.h"

namespace ZERB {

namespace {
const char* const kLoggerName = "ZERB.Exceptions.UserException";
} // namespace

UserException::UserException(const int& errorCode, const char* message, bool log)
    : Exception(message, false), m_errorCode(errorCode)
{
    if (log)
        logMessage(kLoggerName, message);
}

UserException::UserException(const int& errorCode, const wchar_t* message, bool log)
    : Exception(message, false), m_errorCode(errorCode)
{
    if (log)
        logMessage(kLoggerName, message);
}

UserException::~UserException() = default;

int UserException::getErrorCode() const
{
    return m_errorCode;
}

} // namespace ZERB
