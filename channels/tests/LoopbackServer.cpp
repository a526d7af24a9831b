/*
 * Runs a small TCP server on a thread of its own, on a loopback address and a port the kernel
 * picks, and hands each accepted connection to the session callback. Connections are served one
 * after another. The free functions are building blocks for sessions and for the tests' own
 * sockets; those given the server also watch its stopping flag between short waits, so a session
 * using them ends soon after the destructor sets it.
 */
#include "LoopbackServer.h"

#include "Common/Time.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace channeltest {

namespace {

// Waits are cut into slices so that a stopping server is noticed.
const int kSliceMs = 20;

Common::Time deadlineIn(int ms)
{
    // Milliseconds become microseconds, 20 giving 20000; the cast comes first so that long waits
    // do not overflow an int.
    return Common::Time::Now() + int64_t(ms) * 1000;
}

} // namespace

LoopbackServer::LoopbackServer(Session session, bool ipv6, int receiveBuffer)
    : m_session(std::move(session)), m_ipv6(ipv6), m_listener(-1), m_port(0), m_stopping(false), m_accepted(0)
{
    m_listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) // inherited by accepted sockets
        setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    int bound;
    if (ipv6)
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        bound = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    else
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // The destructor does not run when a constructor throws, so the listener is closed here.
    if (bound != 0 || listen(m_listener, 16) != 0)
    {
        ::close(m_listener);
        throw std::runtime_error("cannot listen on a loopback address");
    }
    // The address was bound with port 0, so the real port is known only now. The thread starts
    // last because run uses the members set above.
    m_port = localPort(m_listener);
    m_thread.reset(new TestThread([this] { run(); }));
}

LoopbackServer::~LoopbackServer()
{
    // The flag must be set before the thread is released, or run would not leave its loop; the
    // listener stays open until then because run still waits on it.
    m_stopping = true;
    m_thread.reset();
    ::close(m_listener);
}

std::string LoopbackServer::uri() const
{
    return std::string(m_ipv6 ? "tcp://[::1]:" : "tcp://127.0.0.1:") + std::to_string(m_port);
}

void LoopbackServer::run()
{
    while (!m_stopping)
    {
        if (!waitReadable(m_listener, kSliceMs))
            continue;
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        ++m_accepted;
        // The session borrows the socket, which is closed after it returns; meanwhile further
        // clients wait in the listen queue.
        m_session(socket, *this);
        ::close(socket);
    }
}

bool readUntil(int socket, const std::string& terminator, std::string& text, const LoopbackServer& server,
               int timeoutMs)
{
    const Common::Time deadline = deadlineIn(timeoutMs);
    // Bytes already in text count towards the terminator. Reading one byte at a time leaves
    // whatever follows it in the socket.
    while (text.size() < terminator.size() ||
           text.compare(text.size() - terminator.size(), terminator.size(), terminator) != 0)
    {
        if (server.stopping() || Common::Time::Now() > deadline)
            return false;
        if (!waitReadable(socket, kSliceMs))
            continue;
        char byte;
        if (::recv(socket, &byte, 1, 0) != 1)
            return false;
        text += byte;
    }
    return true;
}

void echoUntilClosed(int socket, const LoopbackServer& server)
{
    const Common::Time deadline = deadlineIn(20000);
    char buffer[65536];
    while (!server.stopping() && Common::Time::Now() < deadline)
    {
        if (!waitReadable(socket, kSliceMs))
            continue;
        const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
        if (n <= 0 || !sendAll(socket, std::string(buffer, size_t(n))))
            return;
    }
}

bool echoes(int socket, const std::string& text)
{
    std::string back;
    return sendAll(socket, text) && receiveExactly(socket, back, text.size()) && back == text;
}

bool endsSoon(int socket)
{
    char buffer[65536];
    // Pending data is thrown away until the end or an error such as a reset. The limit on reads
    // stops a peer that keeps sending.
    for (int reads = 0; reads < 10000; ++reads)
    {
        if (!waitReadable(socket, 5000))
            return false;
        if (::recv(socket, buffer, sizeof(buffer), 0) <= 0)
            return true;
    }
    return false;
}

} // namespace channeltest
