#include "socketio/socket_options.h"

#include "socketio/SocketException.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace socketio {

namespace {

void setOption(socket_t socket, int level, int name, int value, const char* step)
{
    if (setsockopt(socket, level, name, &value, sizeof(value)) != 0)
        throw SocketException(step, false);
}

void setLinger(socket_t socket)
{
    const struct linger resetOnClose = {1, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose)) != 0)
        throw SocketException("setsockopt[SO_LINGER]", false);
}

} // namespace

socket_options::socket_options() = default;

socket_options::socket_options(const net::SocketOptions& options) : net::SocketOptions(options) {}

void socket_options::applyConnect(socket_t socket) const
{
    if (linger)
        setLinger(socket);
    setOption(socket, SOL_SOCKET, SO_KEEPALIVE, keepAlive ? 1 : 0, "setsockopt[SO_KEEPALIVE]");
    setOption(socket, IPPROTO_TCP, TCP_NODELAY, tcpNoDelay ? 1 : 0, "setsockopt[TCP_NODELAY]");
    if (receiveBufferSize != 0)
        setOption(socket, SOL_SOCKET, SO_RCVBUF, receiveBufferSize, "setsockopt[SO_RCVBUF]");
    if (sendBufferSize != 0)
        setOption(socket, SOL_SOCKET, SO_SNDBUF, sendBufferSize, "setsockopt[SO_SNDBUF]");
}

void socket_options::applyListen(socket_t socket) const
{
    if (receiveBufferSize != 0)
        setOption(socket, SOL_SOCKET, SO_RCVBUF, receiveBufferSize, "setsockopt[SO_RCVBUF]");
    if (sendBufferSize != 0)
        setOption(socket, SOL_SOCKET, SO_SNDBUF, sendBufferSize, "setsockopt[SO_SNDBUF]");
    setOption(socket, IPPROTO_TCP, TCP_NODELAY, tcpNoDelay ? 1 : 0, "setsockopt[TCP_NODELAY]");
    int family = 0;
    socklen_t length = sizeof(family);
    if (getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0)
        throw SocketException("getsockopt[SO_DOMAIN]", false);
    if (family == AF_INET6)
        setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, ipv6Only ? 1 : 0, "setsockopt[IPV6_V6ONLY]");
    setOption(socket, SOL_SOCKET, SO_REUSEADDR, reuseAddress ? 1 : 0, "setsockopt[SO_REUSEADDR]");
    // For the accepted sockets only: a listening socket neither sends keep-alive probes nor lingers.
    if (keepAlive)
        setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt[SO_KEEPALIVE]");
    if (linger)
        setLinger(socket);
}

void closeWithoutReset(socket_t socket)
{
    const struct linger off = {0, 0};
    (void)setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
}

} // namespace socketio
