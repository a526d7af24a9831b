// The access log: one line for each request an accepting core takes, once its outcome is known.
#pragma once

#include "Common/Time.h"
#include "ZERB/ResourceResult.h"

#include <string>

namespace ZERB {

// Writes at INFO on the logger "ZERB.Access", one line per request, in the form
//   from <peer> for '<resource>' (<notes>): <outcome> in <n> ms
// where peer is the client's URI, notes what the resolver said decided it (a rule, a started
// program; the parentheses only when there are notes), outcome what the client got, and n the
// milliseconds from the request's arrival at the handshake thread to its answer. Every text is
// escaped for the log and a URI's password masked. Any thread; no state.
class AccessLog
{
public:
    static void write(const std::string& peer, const std::string& resource, const std::string& notes,
                      const Common::Time& arrived, const std::string& outcome);
    // The outcome of an answer: "accepted '<encoding>'", "redirected to '<uri>'" or "refused
    // <code> '<text>'" with the code the client reads.
    static std::string answered(const ResourceResult& result);
};

} // namespace ZERB
