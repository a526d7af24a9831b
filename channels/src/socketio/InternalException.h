// Errors of the socket layer and the reactor.
#pragma once

#include "net/RuntimeException.h"

namespace socketio {

// Logs on "trellon.socketio.InternalException" when its log flag is set.
class InternalException : public net::RuntimeException
{
public:
    InternalException(const char* message, bool log);
};

} // namespace socketio
