#include "GatewayTestSupport.h"

#include "zerbsvc/CreateProcessAction.h"
#include "zerbsvc/ListenerOwnership.h"
#include "zerbsvc/URI.h"

#include "Common/ChildProcess.h"
#include "Common/SmartPtr.h"

#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zerbsvc {

using namespace gatewaytest;

namespace {

// A port no socket uses right now.
uint16_t freePort()
{
    URI uri = URI::FromString("tcp://127.0.0.1");
    CreateProcessAction::getNewListenPort(uri);
    CPPUNIT_ASSERT(uri.getPort() != 0);
    return uri.getPort();
}

// velmo_delayed_listener, listening on port after delay or never; killed and reaped when this goes.
class Program
{
public:
    Program(const std::string& delay, uint16_t port) : m_child(startDelayedListener(delay, port)) {}
    ~Program() { m_child->killAndReap(10000); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    const Common::ChildProcess& child() const { return *m_child; }

private:
    const Common::SmartPtr<Common::ChildProcess> m_child;
};

bool listening(uint16_t port)
{
    return CreateProcessAction::processIsListening(URI::FromString("tcp://127.0.0.1:" + std::to_string(port)));
}

// The median of a number of checks, in milliseconds; owned receives what the last one said.
double medianCheckMs(const Common::ChildProcess& child, uint16_t port, bool& owned)
{
    std::vector<double> times;
    for (int i = 0; i < 15; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        owned = ListenerOwnership::ownsLoopbackListeners(child, port);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Listening sockets of the test on one port of their own, each on an address of 127.0.0.0/8 of its
// own, so they take no port another test might want: a socket on 127.0.0.1 keeps that port for
// them. The process's descriptor limit is raised for them as far as the hard limit allows and put
// back when they go.
class ManyListeners
{
public:
    explicit ManyListeners(int wanted)
    {
        CPPUNIT_ASSERT_EQUAL(0, ::getrlimit(RLIMIT_NOFILE, &m_saved));
        const int inUse = ::dup(0);
        CPPUNIT_ASSERT(inUse >= 0);
        ::close(inUse);
        rlimit raised = m_saved;
        raised.rlim_cur = std::min<rlim_t>(m_saved.rlim_max, std::max<rlim_t>(m_saved.rlim_cur, inUse + wanted + 64));
        CPPUNIT_ASSERT_EQUAL(0, ::setrlimit(RLIMIT_NOFILE, &raised));
        const int count = std::min<int>(wanted, static_cast<int>(raised.rlim_cur) - inUse - 64);

        uint16_t port = 0;
        m_fds.push_back(bound(htonl(INADDR_LOOPBACK), 0, true, port));
        for (int i = 0; i < count; ++i)
        {
            // 127.1.0.1 and on.
            const uint32_t address =
                (127u << 24) | (1u << 16) | static_cast<uint32_t>((i / 250) << 8) | static_cast<uint32_t>(1 + i % 250);
            const int fd = bound(htonl(address), port, false, port);
            if (fd >= 0 && ::listen(fd, 1) == 0)
                m_fds.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
    }
    ~ManyListeners()
    {
        for (int fd : m_fds)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    ManyListeners(const ManyListeners&) = delete;
    ManyListeners& operator=(const ManyListeners&) = delete;

    int count() const { return static_cast<int>(m_fds.size()) - 1; }

private:
    // A socket bound to address and port (network byte order address, port in host order), -1 when
    // it cannot be; boundPort receives the port bound.
    static int bound(uint32_t address, uint16_t port, bool reuse, uint16_t& boundPort)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        const int on = 1;
        if (reuse)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = address;
        socklen_t length = sizeof(local);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        {
            ::close(fd);
            return -1;
        }
        boundPort = ntohs(local.sin_port);
        return fd;
    }

    rlimit m_saved{};
    std::vector<int> m_fds;
};

} // namespace

class ListenerOwnershipTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ListenerOwnershipTest);
    CPPUNIT_TEST(testWhoseListenerIsOnThePort);
    CPPUNIT_TEST(testCheckTimeDoesNotGrowWithOtherSockets);
    CPPUNIT_TEST_SUITE_END();

public:
    void testWhoseListenerIsOnThePort()
    {
        // The program's own listener.
        const uint16_t own = freePort();
        const Program listener("0", own);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return listening(own); }, 10000));
        CPPUNIT_ASSERT(ListenerOwnership::ownsLoopbackListeners(listener.child(), own));

        // Nobody listens on the idle program's port; then someone else does.
        const uint16_t port = freePort();
        const Program idle("never", port);
        CPPUNIT_ASSERT(!ListenerOwnership::ownsLoopbackListeners(idle.child(), port));
        const LoopbackListener squatter(port);
        CPPUNIT_ASSERT(squatter.listening());
        CPPUNIT_ASSERT(!ListenerOwnership::ownsLoopbackListeners(idle.child(), port));
        // Nor is another program's listener its own.
        CPPUNIT_ASSERT(!ListenerOwnership::ownsLoopbackListeners(idle.child(), own));
    }

    // The check asks the kernel for the listeners of the one port: thousands of listeners on other
    // ports add a fraction of a millisecond (reading the whole TCP table took tens more with them),
    // and connections, TIME_WAIT ones included, are not even looked at.
    void testCheckTimeDoesNotGrowWithOtherSockets()
    {
        const uint16_t port = freePort();
        const Program program("0", port);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return listening(port); }, 10000));

        bool owned = false;
        const double alone = medianCheckMs(program.child(), port, owned);
        CPPUNIT_ASSERT(owned);
        double crowded;
        int others;
        {
            const ManyListeners listeners(4000);
            others = listeners.count();
            crowded = medianCheckMs(program.child(), port, owned);
        }
        CPPUNIT_ASSERT(owned);
        const std::string figures = std::to_string(alone) + " ms alone, " + std::to_string(crowded) + " ms beside " +
                                    std::to_string(others) + " listeners";
        CPPUNIT_ASSERT_MESSAGE(figures, others >= 1000);
        CPPUNIT_ASSERT_MESSAGE(figures, crowded <= 3 * alone + 5);
    }
};

SELFTEST_SUITE(ListenerOwnershipTest);

} // namespace zerbsvc
