// The error of the WebSocket transports and channels.
#pragma once

#include "net/RuntimeException.h"

#include <string>

namespace websocket {

// Logs on "trellon.websocket.InternalException" when its log flag is set.
class InternalException : public net::RuntimeException
{
public:
    InternalException(const char* message, bool log);
    InternalException(const std::string& message, bool log);
};

} // namespace websocket
