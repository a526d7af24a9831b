// A socket system call failed; the message names the call and the system's error.
#pragma once

#include "socketio/InternalException.h"

#include <string>

namespace socketio {

// The message is what + " failed with error code '" + errno + "' : " + the system's text, with
// errno read once when construction starts. Never logs, whatever log says: its callers decide.
class SocketException : public InternalException
{
public:
    SocketException(const char* what, bool log);

    // The one text builder for a failed socket call: what + " failed with error code '<error>' : "
    // + the system's text for error.
    static std::string describe(const std::string& what, int error);
    // Whether a send failed with error because the peer has gone (it reset the connection, or
    // closed it with bytes of ours unread): an ordinary end of a connection, not a fault of ours,
    // which the channel reports to its handler as any other failure.
    static bool peerHasGone(int error);
};

} // namespace socketio
