/*
 * Announces a server's address through one descriptor, then blocks on another.
 */
#include "CallPeer.h"

#include <unistd.h>

#include <stdexcept>

void announceAndWait(int ready, int done, const std::string& address)
{
    const std::string line = address + '\n';
    if (::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot announce the server's address");
    char byte;
    // Received bytes are dropped; end of file or an error ends the wait.
    while (::read(done, &byte, 1) > 0)
    {
    }
}
