/*
 * Forks a child process and exchanges byte counts with it over a loopback TCP connection, with no
 * encryption or other protocol on top. The constructor listens, forks, then connects. Each
 * exchange sends a header naming two sizes, then the request bytes, and reads back the answer,
 * while the child loops over the same steps from its side. Only the sizes matter: payload contents
 * are whatever the buffers hold. Closing the parent's socket ends the child's loop, and the child
 * is then reaped.
 */
#include "PlainSocketPeer.h"

#include "Common/ChildWait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Requests are sent and answers read in slices of this size, as a program streaming a large
// payload through a fixed buffer does.
const size_t kSlice = 1 << 20;

// Sent as raw memory in native byte order, which works because both ends are the same program
// after a fork.
struct Header
{
    uint64_t requestBytes;
    uint64_t answerBytes;
};

std::runtime_error failure(const char* what)
{
    return std::runtime_error(std::string("plain socket peer: ") + what + ": " + std::strerror(errno));
}

void sendAll(int socket, const char* data, size_t size)
{
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the process.
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            throw failure("send");
        data += sent;
        size -= static_cast<size_t>(sent);
    }
}

// Reads size bytes in slices into buffer; false when the connection ended before the first byte.
bool receiveAll(int socket, char* buffer, size_t bufferSize, size_t size)
{
    bool first = true;
    while (size > 0)
    {
        // Each read lands at the start of buffer, so a payload larger than bufferSize is drained,
        // not kept.
        const ssize_t received = ::recv(socket, buffer, std::min(size, bufferSize), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received == 0 && first)
            return false;
        if (received <= 0)
            throw failure("recv");
        first = false;
        size -= static_cast<size_t>(received);
    }
    return true;
}

void setNoDelay(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The peer's whole life: one connection, requests answered until the other side closes.
[[noreturn]] void servePeer(int listener)
{
    const int connection = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (connection < 0)
        ::_exit(1);
    setNoDelay(connection);
    std::vector<char> buffer(kSlice);
    try
    {
        Header header{};
        while (receiveAll(connection, reinterpret_cast<char*>(&header), sizeof header, sizeof header))
        {
            receiveAll(connection, buffer.data(), buffer.size(), header.requestBytes);
            for (uint64_t left = header.answerBytes; left > 0;)
            {
                const size_t slice = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                sendAll(connection, buffer.data(), slice);
                left -= slice;
            }
        }
    }
    catch (const std::exception&)
    {
        ::_exit(1);
    }
    ::_exit(0);
}

} // namespace

PlainSocketPeer::PlainSocketPeer() : m_socket(-1), m_peer(-1), m_buffer(kSlice)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw failure("socket");
    // The port stays zero, so the kernel picks a free one; getsockname then writes it into address
    // for the connect below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // Built before close, which could overwrite errno.
        const std::runtime_error error = failure("listen");
        ::close(listener);
        throw error;
    }
    m_peer = ::fork();
    if (m_peer == 0)
        servePeer(listener);
    ::close(listener);
    if (m_peer < 0)
        throw failure("fork");
    // Created after the fork so the child holds no copy of this end, which would keep it from
    // seeing the connection close.
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0)
    {
        const std::runtime_error error = failure("connect");
        release();
        throw error;
    }
    setNoDelay(m_socket);
}

PlainSocketPeer::~PlainSocketPeer()
{
    release();
}

void PlainSocketPeer::release()
{
    // Closing comes before waiting: the child leaves its loop only at end of stream, so the
    // reverse order would block forever.
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    int status = 0;
    if (m_peer > 0)
        Common::waitForChildStatus(m_peer, status);
    m_peer = -1;
}

void PlainSocketPeer::exchange(size_t requestBytes, size_t answerBytes)
{
    const Header header{requestBytes, answerBytes};
    std::memcpy(m_buffer.data(), &header, sizeof header);
    // Header and first payload bytes share one send. A request of 1048576 bytes sends 16 + 1048560
    // here, and the loop sends the last 16.
    size_t slice = std::min(requestBytes, m_buffer.size() - sizeof header);
    sendAll(m_socket, m_buffer.data(), sizeof header + slice);
    for (size_t left = requestBytes - slice; left > 0; left -= slice)
    {
        slice = std::min(left, m_buffer.size());
        sendAll(m_socket, m_buffer.data(), slice);
    }
    if (!receiveAll(m_socket, m_buffer.data(), m_buffer.size(), answerBytes))
        throw std::runtime_error("plain socket peer: the peer closed the connection");
}
