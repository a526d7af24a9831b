// The first line of a server's answer to the opening handshake, judged before the protocol
// library parses it.
#pragma once

#include <cstddef>

namespace websocket {

// websocketpp converts the answer's status code into an enumeration whose values end at 511
// without a range check, so a code it cannot hold (600, 1000, -1, ...) is undefined behaviour
// inside it. A client channel passes every byte it reads through inspect before handing it on and
// ends the opening handshake once the verdict is Refused; nothing of the refused answer reaches the
// library. An answer passes when its first line starts "<version> <three digits> " with a code
// from 100 to 511; anything else before that point (a line break, another character) refuses it.
// Keeps no bytes: the verdict needs at most the first line's version, one space and four bytes.
// One per connection; not thread-safe (the channel calls it under its lock).
class StatusLineCheck
{
public:
    enum class Verdict
    {
        Pending,
        Passed,
        Refused
    };

    // The text a refused answer adds to the failure of the open.
    static const char* refusalText() { return "invalid status code in the handshake answer"; }

    // Looks at the next size bytes of the answer; once Passed or Refused, the verdict stays.
    Verdict inspect(const char* data, size_t size);

private:
    Verdict m_verdict = Verdict::Pending;
    bool m_inCode = false; // the version's space has been seen
    int m_digits = 0;
    int m_code = 0;
};

} // namespace websocket
