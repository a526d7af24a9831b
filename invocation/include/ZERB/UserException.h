// An application error with an error code.
#pragma once

#include "ZERB/Exception.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.UserException" only (see ZERB::Exception). The code is
// copied and assigned with the message.
class ZERB_EXPORT UserException : public Exception
{
public:
    UserException(const int& errorCode, const char* message, bool log);
    UserException(const int& errorCode, const wchar_t* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~UserException() override;

    int getErrorCode() const;

private:
    int m_errorCode;
};

} // namespace ZERB
