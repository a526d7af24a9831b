// A remote interface's version differs from the compiled-in one.
#pragma once

#include "ZERB/Exception.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.VersionMismatchException" only (see ZERB::Exception).
class ZERB_EXPORT VersionMismatchException : public Exception
{
public:
    VersionMismatchException(const char* message, bool log);
    VersionMismatchException(const wchar_t* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~VersionMismatchException() override;
};

} // namespace ZERB
