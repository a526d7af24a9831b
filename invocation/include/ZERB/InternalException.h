// An internal or protocol error of the invocation core.
#pragma once

#include "ZERB/RuntimeException.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.Core.InternalException" only (see ZERB::Exception).
class ZERB_EXPORT InternalException : public RuntimeException
{
public:
    InternalException(const char* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~InternalException() override;
};

} // namespace ZERB
