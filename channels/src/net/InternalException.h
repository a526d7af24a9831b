// Errors of the net namespace itself: URI parsing and resolving, the channel factory.
#pragma once

#include "net/RuntimeException.h"

namespace net {

// Internal to the library: other libraries catch it as net::Exception. Logs on
// "trellon.net.InternalException" when its log flag is set.
class InternalException : public RuntimeException
{
public:
    InternalException(const char* message, bool log);
};

} // namespace net
