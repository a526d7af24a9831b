#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace helpers {

namespace {

// Reads from a connection until its peer's first JSON object is whole (true) or it ends (false).
// A byte at a time: what follows the object is the session's, not the handshake's.
bool readObject(int connection, Clock::time_point end)
{
    int depth = 0;
    bool begun = false;
    char byte = 0;
    while (readable(connection, end) && read(connection, &byte, 1) == 1)
    {
        if (byte == '{')
        {
            ++depth;
            begun = true;
        }
        else if (byte == '}')
            --depth;
        if (begun && depth == 0)
            return true;
    }
    return false;
}

} // namespace

int listenOnLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd, Clock::time_point end)
{
    while (Clock::now() < end)
    {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0)
            return true;
    }
    return false;
}

int acceptAsking(int listener, Clock::time_point end)
{
    while (readable(listener, end))
    {
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            continue;
        if (readObject(accepted, end))
            return accepted;
        close(accepted);
    }
    return -1;
}

} // namespace helpers
