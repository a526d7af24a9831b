// An error of the binary packet encoding.
#pragma once

#include "ZERB/RuntimeException.h"

namespace BinaryEncoding {

// Logs, when asked, on "ZERB.Exceptions.BinaryEncoding.InternalException" only (see ZERB::Exception).
class ZERB_EXPORT InternalException : public ZERB::RuntimeException
{
public:
    InternalException(const char* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~InternalException() override;
};

} // namespace BinaryEncoding
