// A channel operation failed at run time (connecting, listening, resolving, registering).
#pragma once

#include "net/Exception.h"
#include "trellon_export.h"

namespace net {

// Logs on "trellon.net.RuntimeException" when its log flag is set.
class TRELLON_EXPORT RuntimeException : public Exception
{
public:
    RuntimeException(const char* message, bool log);
    RuntimeException(const wchar_t* message, bool log);
    ~RuntimeException() override;
};

} // namespace net
