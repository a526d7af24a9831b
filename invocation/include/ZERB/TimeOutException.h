// A wait ran out of time.
#pragma once

#include "ZERB/Exception.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.TimeOutException" only (see ZERB::Exception).
class ZERB_EXPORT TimeOutException : public Exception
{
public:
    TimeOutException(const char* message, bool log);
    TimeOutException(const wchar_t* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~TimeOutException() override;
};

} // namespace ZERB
