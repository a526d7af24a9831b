/*
 * Socket defaults: linger, keep-alive, no-delay and address reuse on, IPv6-only off, backlog at
 * SOMAXCONN.
 */
#include "net/SocketOptions.h"

#include <sys/socket.h>

namespace net {

SocketOptions::SocketOptions()
    : linger(true),
      keepAlive(true),
      receiveBufferSize(0),
      sendBufferSize(0),
      tcpNoDelay(true),
      reuseAddress(true),
      ipv6Only(false),
      backlog(SOMAXCONN)
{
}

} // namespace net
