// A failed client handshake of the TLS transports.
#pragma once

#include "net/RuntimeException.h"

namespace ssl {

// Logs its message once at WARN on "trellon.ssl.InternalException" when log is set.
class InternalException : public net::RuntimeException
{
public:
    InternalException(const char* message, bool log);
};

} // namespace ssl
