// A failure while running.
#pragma once

#include "ZERB/Exception.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.RuntimeException" only (see ZERB::Exception).
class ZERB_EXPORT RuntimeException : public Exception
{
public:
    RuntimeException(const char* message, bool log);
    RuntimeException(const wchar_t* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~RuntimeException() override;
};

} // namespace ZERB
