// A failure of the TLS context that the program finds itself: an unreadable PKCS#12 file, a peer
// certificate that does not verify or does not name the host.
#pragma once

#include "net/RuntimeException.h"

namespace tools {

// Logs its message once at WARN on "trellon.tools.InternalException" when log is set.
class InternalException : public net::RuntimeException
{
public:
    InternalException(const char* message, bool log);
};

} // namespace tools
