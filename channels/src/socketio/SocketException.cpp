#include "socketio/SocketException.h"

#include <cerrno>
#include <cstring>

namespace socketio {

namespace {

// Reads errno before anything else of the constructor can change it.
std::string messageForCurrentError(const char* what)
{
    const int error = errno;
    return SocketException::describe(what, error);
}

} // namespace

SocketException::SocketException(const char* what, bool)
    : InternalException(messageForCurrentError(what).c_str(), false)
{
}

std::string SocketException::describe(const std::string& what, int error)
{
    char text[256] = {};
    // The GNU strerror_r returns the text, which may or may not be placed in the buffer.
    const char* systemText = strerror_r(error, text, sizeof(text));
    return what + " failed with error code '" + std::to_string(error) + "' : " + systemText;
}

bool SocketException::peerHasGone(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ECONNABORTED;
}

} // namespace socketio
