#include "zerbsvc/TcpListenerTable.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zerbsvc {

namespace {

TcpListenerTable::Listener listener(const char* address, uint16_t port, uint64_t inode)
{
    TcpListenerTable::Listener made;
    made.v6 = std::string(address).find(':') != std::string::npos;
    CPPUNIT_ASSERT_EQUAL(1, ::inet_pton(made.v6 ? AF_INET6 : AF_INET, address, made.address.data()));
    made.port = port;
    made.inode = inode;
    return made;
}

// Returns -1 on failure without asserting, so that the IPv6 caller can treat a missing family as a
// skipped part.
int streamSocket(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A socket descriptor of the test, closed when this goes.
class TestSocket
{
public:
    explicit TestSocket(int fd) : m_fd(fd) {}
    ~TestSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;
    int fd() const { return m_fd; }
    // For a socket, fstat gives the inode number that the kernel also shows in its socket tables.
    uint64_t inode() const
    {
        struct stat status
        {
        };
        CPPUNIT_ASSERT_EQUAL(0, ::fstat(m_fd, &status));
        return status.st_ino;
    }

private:
    const int m_fd;
};

// Listens on 127.0.0.1:port (0: one the system picks) and returns the port.
uint16_t listenLoopback(const TestSocket& socket, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes in as the buffer's size and comes back from getsockname as the size of the address.
    socklen_t length = sizeof(address);
    CPPUNIT_ASSERT_EQUAL(0, ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), length));
    CPPUNIT_ASSERT_EQUAL(0, ::listen(socket.fd(), 4));
    // With port 0 the number is chosen during bind, so it has to be read back afterwards.
    CPPUNIT_ASSERT_EQUAL(0, ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length));
    return ntohs(address.sin_port);
}

} // namespace

class TcpListenerTableTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(TcpListenerTableTest);
    CPPUNIT_TEST(testListenersThatLoopbackReaches);
    CPPUNIT_TEST(testKernelTellsTheListenersOfOnePort);
    CPPUNIT_TEST_SUITE_END();

public:
    void testListenersThatLoopbackReaches()
    {
        const std::vector<TcpListenerTable::Listener> listeners = {
            listener("127.0.0.1", 8080, 101),
            listener("0.0.0.0", 8080, 102),
            listener("127.0.0.2", 8080, 103), // not reached
            listener("10.0.0.1", 8080, 104),  // not reached
            listener("127.0.0.1", 8081, 105), // another port
            listener("::", 8080, 201),
            listener("::ffff:127.0.0.1", 8080, 202),
            listener("::ffff:0.0.0.0", 8080, 203),
            listener("::1", 8080, 204),              // not reached
            listener("::ffff:127.0.0.2", 8080, 205), // not reached
        };
        std::vector<uint64_t> reached = TcpListenerTable::reachedFromLoopback(listeners, 8080);
        // Sorted so that the test does not depend on the order of the result.
        std::sort(reached.begin(), reached.end());
        // The extra parentheses keep the macro from splitting its argument at the commas in the
        // braces.
        CPPUNIT_ASSERT((reached == std::vector<uint64_t>{101, 102, 201, 202, 203}));
        CPPUNIT_ASSERT(TcpListenerTable::reachedFromLoopback(listeners, 8082).empty());
    }

    // Only the listeners of the port asked for, of both families, each with its socket's inode;
    // the port's connections and the other ports' listeners are left out.
    void testKernelTellsTheListenersOfOnePort()
    {
        const TestSocket listening(streamSocket(AF_INET));
        const uint16_t port = listenLoopback(listening, 0);
        const TestSocket other(streamSocket(AF_INET));
        listenLoopback(other, 0);
        // A connection to the port: its accepted end has the port as its own too.
        const TestSocket client(streamSocket(AF_INET));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Returns before accept4 is called, because the kernel completes the handshake from the
        // listen backlog; one thread can therefore play both ends.
        CPPUNIT_ASSERT_EQUAL(0, ::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        const TestSocket accepted(::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        CPPUNIT_ASSERT(accepted.fd() >= 0);

        // The same port over IPv6 alone, where the machine has IPv6.
        const TestSocket six(streamSocket(AF_INET6));
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr = in6addr_loopback;
        const int on = 1;
        // IPV6_V6ONLY has to be set before bind. The chain stops at the first step that fails, and
        // the test then expects the IPv4 listener alone.
        const bool hasSix = six.fd() >= 0 && ::setsockopt(six.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0 &&
                            ::bind(six.fd(), reinterpret_cast<sockaddr*>(&address6), sizeof(address6)) == 0 &&
                            ::listen(six.fd(), 4) == 0;

        const std::vector<TcpListenerTable::Listener> listeners = TcpListenerTable::listenersOn(port);
        CPPUNIT_ASSERT_EQUAL(size_t(hasSix ? 2 : 1), listeners.size());
        // Searched by family, so either order of the listeners passes.
        const auto v4 =
            std::find_if(listeners.begin(), listeners.end(), [](const TcpListenerTable::Listener& l) { return !l.v6; });
        CPPUNIT_ASSERT(v4 != listeners.end());
        CPPUNIT_ASSERT_EQUAL(port, v4->port);
        CPPUNIT_ASSERT_EQUAL(listening.inode(), v4->inode);
        CPPUNIT_ASSERT((std::vector<uint8_t>{127, 0, 0, 1}) ==
                       std::vector<uint8_t>(v4->address.begin(), v4->address.begin() + 4));
        if (hasSix)
        {
            const auto v6 = std::find_if(listeners.begin(), listeners.end(),
                                         [](const TcpListenerTable::Listener& l) { return l.v6; });
            CPPUNIT_ASSERT(v6 != listeners.end());
            CPPUNIT_ASSERT_EQUAL(six.inode(), v6->inode);
            // ::1 is fifteen zero bytes followed by a 1, at index 15.
            CPPUNIT_ASSERT_EQUAL(1, int(v6->address[15]));
        }
        // ::1 is not reached from 127.0.0.1.
        CPPUNIT_ASSERT(
            (TcpListenerTable::reachedFromLoopback(listeners, port) == std::vector<uint64_t>{listening.inode()}));
    }
};

SELFTEST_SUITE(TcpListenerTableTest);

} // namespace zerbsvc
