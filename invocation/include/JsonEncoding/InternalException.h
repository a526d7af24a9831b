// An error of the JSON packet encoding.
#pragma once

#include "ZERB/RuntimeException.h"

#include <string>

namespace JsonEncoding {

// Logs, when asked, on "ZERB.Exceptions.JsonEncoding.InternalException" only (see ZERB::Exception).
class ZERB_EXPORT InternalException : public ZERB::RuntimeException
{
public:
    InternalException(const char* message, bool log);
    // An error that a peer's bytes cause, as often as they like: message (kind when empty) is
    // written at WARN on this class's logger through the throttle of kind, the message's fixed
    // text (never a peer's).
    static InternalException fromPeer(const char* kind, const std::string& message = std::string());
    // Out of line: the vtable and type information live in the library, once.
    ~InternalException() override;
};

} // namespace JsonEncoding
