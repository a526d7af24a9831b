// The outcome of a connection handshake, and of a resolver's decision on a
// requested resource.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ZERB {

// A plain record, passed by value or by constant reference.
struct ResourceResult
{
    // Which codes travel on the wire: 0 as "result", 1 as "redirect", -1, -9 and
    // -10 as "error", and -3, -6 and -7 as the accepting side's "error" for an
    // object it could not take; -2, -4, 2 and 3 are only ever local outcomes.
    enum ResultCode : int32_t
    {
        Accepted = 0,          // text: the chosen encoding
        Redirect = 1,          // text: the URI to connect to instead
        Spawned = 2,           // text: the cookie a "provide" will name (the request waits)
        Deferred = 3,          // the resolver left the decision to a resolve task
        Exception = -1,        // text: what ended the decision
        TimedOut = -2,         // "timeout expired"
        ParseError = -3,       // "json parse error"
        SocketClosed = -4,     // "socket closed", "socket closed due to error"
        ProtocolError = -6,    // a missing or mistyped member, no verb, an unexpected
                               // verb, too large
        VersionMismatch = -7,  // "Versions do not match"
        NoCommonEncoding = -9, // "none of the encodings are allowed/available"
        Rejected = -10         // text: the rejection; userCode: the peer's or the
                               // application's code
    };

    ResourceResult() : code(Accepted), userCode(0) {}
    ResourceResult(int32_t resultCode, std::string resultText, int32_t resultUserCode)
        : code(resultCode), text(std::move(resultText)), userCode(resultUserCode)
    {
    }

    int32_t code;
    std::string text;
    int32_t userCode;
};

} // namespace ZERB
