// The connection handshake's messages: one compact JSON object each way,
// "zerb":"1.5" and a verb.
#pragma once

#include "ZERB/ResourceResult.h"

#include <string>
#include <vector>

namespace ZERB {

// One home for the wire form. Writing builds the compact text (members in byte
// order, so the verb precedes "zerb"; no line break). Reading checks a complete
// object as the handshake scanner cut it out: the version, then the first verb
// present in the order "error", "request", "redirect", "result", "provide",
// then that verb's members. A request any of whose strings holds a NUL
// character is refused as -6 kInvalidResource with the user code 400: the
// resource it names could only be taken cut at the NUL. Pure functions of their
// arguments; any thread.
class HandshakeMessage
{
public:
    enum class Kind
    {
        Failure, // outcome: -3, -6 or -7 with its text (and 400 for a NUL in a request)
        Request, // name: the resource; encodings
        Provide, // name: the cookie ("service"); encodings; redirects
        Answer   // outcome: {0, encoding, 0}, {1, URI, 0} or {-10, message, peer's
                 // code}
    };

    static const char* const kVersion;
    static const char* const kInvalidResource;

    static std::string request(const std::string& resource, const std::vector<std::string>& encodings);
    static std::string provide(const std::string& cookie, const std::vector<std::string>& encodings,
                               const std::vector<std::string>& redirects);
    // "result" for code 0, "redirect" for 1, "error" for every other code, its
    // "code" being the user code when that is not 0, else the result code.
    static std::string answer(const ResourceResult& result);

    // Never throws but std::bad_alloc.
    static HandshakeMessage read(const std::string& text);

    Kind kind;
    ResourceResult outcome;
    std::string name;
    // The object is a request whose "resource" is a string, refused or not: name holds it (whole,
    // a NUL included, also when the request is refused for it), for the access log.
    bool namesResource = false;
    std::vector<std::string> encodings;
    std::vector<std::string> redirects;

private:
    HandshakeMessage() : kind(Kind::Failure) {}
};

} // namespace ZERB
