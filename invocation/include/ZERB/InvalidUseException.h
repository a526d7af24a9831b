// Misuse of the interface: a null argument, use after shutdown.
#pragma once

#include "ZERB/Exception.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.InvalidUseException" only (see ZERB::Exception).
class ZERB_EXPORT InvalidUseException : public Exception
{
public:
    InvalidUseException(const char* message, bool log);
    InvalidUseException(const wchar_t* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~InvalidUseException() override;
};

} // namespace ZERB
