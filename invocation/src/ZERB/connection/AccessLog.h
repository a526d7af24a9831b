// The access log: one line for each connection an accepting core takes that sent bytes, once its
// outcome is known.
#pragma once

#include "Common/Time.h"
#include "ZERB/ResourceResult.h"

#include <string>

namespace ZERB {

// Writes at INFO on the logger "ZERB.Access", one line per handshake, in the form
//   from <peer> for '<resource>' (<notes>): <outcome> in <n> ms
// where peer is the client's URI as its channel named it at the accept, resource what it asked
// for (" for '<resource>'" only when its object named one: not for an object that is no JSON, too
// large, or no request), notes what the resolver said decided it (a rule, a started program; the
// parentheses only when there are notes), outcome what the client got (notes and outcome written
// as they are: their makers escape what they quote), and n the milliseconds from the request's
// arrival at the handshake thread (or the object's, when the handshake answers it itself) to the
// end of its answer's writing. Every text is escaped for the log (Common::Redaction::escapeForLog:
// a peer's text cannot end its field, and shows at most 256 bytes) and a URI's password masked; the
// resource shows its path and its query's names, never their values
// (Common::Redaction::escapeClientUriForLog: "/deny?access_token=***").
// Any thread; no state.
class AccessLog
{
public:
    // One request's line, its outcome known but not yet whether its answer reaches the client.
    struct Line
    {
        std::string peer;
        bool namesResource = true;
        std::string resource;
        std::string notes;
        Common::Time arrived;
        std::string outcome;
    };

    static void write(const Line& line);
    // line with ", not delivered" behind its outcome: the answer's writing failed, or the channel
    // ended or was closed before it was written.
    static void writeUndelivered(const Line& line);
    // The outcome of an answer: "accepted '<encoding>'", "redirected to '<uri>'" or "refused
    // <code> '<text>'" with the code the client reads.
    static std::string answered(const ResourceResult& result);
};

} // namespace ZERB
