// An error of the JSON packet encoding.
#pragma once

#include "ZERB/RuntimeException.h"

namespace JsonEncoding {

// Logs, when asked, on "ZERB.Exceptions.JsonEncoding.InternalException" only (see ZERB::Exception).
class ZERB_EXPORT InternalException : public ZERB::RuntimeException
{
public:
    InternalException(const char* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~InternalException() override;
};

} // namespace JsonEncoding
