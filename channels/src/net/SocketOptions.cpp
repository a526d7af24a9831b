#include "net/SocketOptions.h"

namespace net {

SocketOptions::SocketOptions()
    : linger(true),
      keepAlive(true),
      receiveBufferSize(262144),
      sendBufferSize(262144),
      tcpNoDelay(true),
      reuseAddress(true),
      ipv6Only(false),
      backlog(5)
{
}

} // namespace net
