#include "ssl/ClientHandshake.h"

#include "socketio/Socket.h"
#include "tools/SSLException.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace ssl {

std::string ClientHandshake::run(SSL* ssl, socketio::socket_t socket, const std::string& shownURI, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    socketio::SetNonBlocking(socket);
    for (;;)
    {
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1)
            return std::string();
        const int error = SSL_get_error(ssl, result);
        short waitFor = 0;
        if (error == SSL_ERROR_WANT_READ)
            waitFor = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            waitFor = POLLOUT;
        else
            return tools::SSLException::describeIOError(error, "SSL_connect", nullptr);
        for (;;)
        {
            const int left = socketio::PollTimeoutUntil(deadline);
            if (left == 0)
                return "timeout while waiting for TLS handshake to complete with '" + shownURI + "'";
            struct pollfd descriptor = {socket, waitFor, 0};
            const int ready = ::poll(&descriptor, 1, left);
            if (ready > 0)
                break; // readiness, an error or a hang-up: SSL_connect tells which
            if (ready < 0 && errno != EINTR)
                return tools::SSLException::describeIOError(SSL_ERROR_SYSCALL, "SSL_connect", nullptr);
        }
    }
}

} // namespace ssl
