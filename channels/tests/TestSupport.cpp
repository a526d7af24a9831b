/*
 * Gives the channel tests plain POSIX sockets, descriptor limits, test data and a thread, apart
 * from the library under test. Most socket helpers report failure through their result, so that a
 * test can assert on it, while the helpers that prepare a precondition throw std::runtime_error.
 * receiveExactly builds on waitReadable for its time limit, and RefusedPort on localPort to learn
 * the number the system chose.
 */
#include "TestSupport.h"

#include "Common/FileLimits.h"
#include "Common/PlatformThread.h"
#include "net/Exception.h"
#include "net/IWriteDataStream.h"
#include "net/URI.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace channeltest {

HighDescriptors::HighDescriptors(int wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        throw std::runtime_error("the limit of open descriptors cannot be read");
    // Saved before the next call raises the limit, as the destructor has no other way to know the
    // old value.
    m_savedSoftLimit = limit.rlim_cur;
    if (Common::FileLimits::raiseOpenFileLimit() < static_cast<uint64_t>(wanted))
        throw std::runtime_error("the hard limit of open descriptors is below " + std::to_string(wanted));
}

HighDescriptors::~HighDescriptors()
{
    // Read afresh so that the hard limit goes back unchanged and only the soft one is replaced.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = m_savedSoftLimit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int HighDescriptors::above1023(int socket)
{
    // F_DUPFD_CLOEXEC gives the lowest free number from 1100 upwards, or -1 when the limit allows
    // none, which the next check catches too.
    const int high = ::fcntl(socket, F_DUPFD_CLOEXEC, 1100);
    if (high < 1100)
        throw std::runtime_error("no descriptor above 1023");
    return high;
}

size_t openDescriptors()
{
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd"))
    {
        // The entries "." and ".." and the descriptor of the folder itself are counted as well, an
        // equal share in every result that cancels out when two results are compared.
        while (readdir(folder))
            ++count;
        closedir(folder);
    }
    return count;
}

uint16_t localPort(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    // The family decides which structure the address is read as; the port is in network byte order
    // in both.
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

RefusedPort::RefusedPort() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_number(0)
{
    // The port stays 0, which lets the system pick a free one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_socket.get() < 0 || bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot reserve a loopback port");
    m_number = localPort(m_socket.get());
}

bool waitReadable(int socket, int timeoutMs)
{
    pollfd entry{socket, POLLIN, 0};
    // A closed or failed connection also ends the wait with true; the recv that follows then tells
    // the two apart from data.
    return poll(&entry, 1, timeoutMs) == 1;
}

int connectLoopback(uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(socket);
        return -1;
    }
    return socket;
}

bool sendAll(int socket, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        // MSG_NOSIGNAL turns a broken connection into a result of -1 instead of a SIGPIPE.
        const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

bool receiveExactly(int socket, std::string& bytes, size_t count, int timeoutMs)
{
    char buffer[65536];
    // count is the size bytes shall reach, including what it already holds: with 3 bytes in it and
    // a count of 10, 7 are received.
    while (bytes.size() < count)
    {
        if (!waitReadable(socket, timeoutMs))
            return false;
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // call.
        const size_t wanted = std::min(sizeof(buffer), count - bytes.size());
        const ssize_t n = ::recv(socket, buffer, wanted, 0);
        if (n <= 0)
            return false;
        bytes.append(buffer, size_t(n));
    }
    return true;
}

uint16_t portOf(const char* uri)
{
    return net::URI::FromString(uri).getPort();
}

std::string loopbackURI(uint16_t port)
{
    return "tcp://127.0.0.1:" + std::to_string(port);
}

std::string patternBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t state = 2463534242u ^ seed; // xorshift32: never 0 for these seeds
    for (char& byte : bytes)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state);
    }
    return bytes;
}

std::string failureOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const net::Exception& e)
    {
        return e.what();
    }
    return std::string();
}

int sendWithFatalSigpipe(net::IWriteDataStream& stream, int attempts)
{
    struct sigaction fatal = {};
    struct sigaction previous = {};
    fatal.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fatal, &previous);
    const std::string block(4096, 'x');
    int result = 0;
    // A result of 0 goes on to the next attempt; only a negative one ends the loop early.
    for (int i = 0; i < attempts && result >= 0; ++i)
    {
        result = stream.send(int(block.size()), block.data());
        Common::PlatformThread::Sleep(1);
    }
    sigaction(SIGPIPE, &previous, nullptr);
    return result;
}

TestThread::TestThread(std::function<void()> body)
{
    // The function is copied into the thread, but what it captures by reference must outlive the
    // join.
    m_thread.start("test", [this, body] {
        try
        {
            body();
        }
        catch (const std::exception& e)
        {
            m_failure = e.what();
        }
        catch (...)
        {
            m_failure = "unknown exception";
        }
    });
}

void TestThread::join()
{
    m_thread.join();
}

} // namespace channeltest
