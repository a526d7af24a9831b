#include "socketio/SocketHandle.h"

#include <unistd.h>

namespace socketio {

void SocketHandle::close()
{
    const socket_t socket = m_socket.exchange(-1);
    if (socket != -1)
        ::close(socket);
}

} // namespace socketio
