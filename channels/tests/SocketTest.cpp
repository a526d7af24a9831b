#include "TestSupport.h"

#include "net/Exception.h"
#include "net/SocketOptions.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/Socket.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

using channeltest::localPort;
using channeltest::loopbackURI;

namespace {

bool closeOnExec(int socket)
{
    return (fcntl(socket, F_GETFD) & FD_CLOEXEC) != 0;
}

int socketOption(int socket, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);
    getsockopt(socket, SOL_SOCKET, name, &value, &length);
    return value;
}

// From here on every listen() of this process fails with EADDRINUSE.
bool refuseListenInThisProcess()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_listen, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EADDRINUSE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The message of the exception that SocketListen throws in a child process whose listen() fails.
std::string listenFailureInChild(const std::string& uri)
{
    int channel[2];
    if (pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0)
    {
        ::close(channel[0]);
        std::string result = "no exception";
        if (!refuseListenInThisProcess())
            result = "seccomp unavailable";
        else
        {
            try
            {
                socketio::SocketListen(net::URI::FromString(uri), socketio::socket_options());
            }
            catch (const net::Exception& e)
            {
                result = e.what();
            }
        }
        const ssize_t written = write(channel[1], result.data(), result.size());
        _exit(written == ssize_t(result.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string result;
    if (child > 0)
    {
        int status = 0;
        const bool ended = channeltest::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000);
        if (!ended)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            result = "child timed out";
        }
        char buffer[512];
        ssize_t n;
        while (ended && (n = read(channel[0], buffer, sizeof(buffer))) > 0)
            result.append(buffer, size_t(n));
    }
    ::close(channel[0]);
    return result;
}

} // namespace

class SocketTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SocketTest);
    CPPUNIT_TEST(testDefaultOptions);
    CPPUNIT_TEST(testZeroBufferSizeKeepsSystemDefault);
    CPPUNIT_TEST(testListenQueueTakesABurstOfConnects);
    CPPUNIT_TEST(testConnectListenAcceptWithLingerOnAndOff);
    CPPUNIT_TEST(testSocketsAreCloseOnExec);
    CPPUNIT_TEST(testWildcardListenerAcceptsIPv4Client);
    CPPUNIT_TEST(testListenerNamesItselfLocalhost);
    CPPUNIT_TEST(testConnectWithoutListenerThrows);
    CPPUNIT_TEST(testBindFailureHidesPassword);
    CPPUNIT_TEST(testListenFailureIsReported);
    CPPUNIT_TEST(testFailedAcceptLeavesPeerUnchanged);
    CPPUNIT_TEST_SUITE_END();

public:
    void testDefaultOptions()
    {
        const net::SocketOptions options;
        CPPUNIT_ASSERT(options.linger);
        CPPUNIT_ASSERT(options.keepAlive);
        CPPUNIT_ASSERT_EQUAL(int32_t(0), options.receiveBufferSize);
        CPPUNIT_ASSERT_EQUAL(int32_t(0), options.sendBufferSize);
        CPPUNIT_ASSERT(options.tcpNoDelay);
        CPPUNIT_ASSERT(options.reuseAddress);
        CPPUNIT_ASSERT(!options.ipv6Only);
        CPPUNIT_ASSERT_EQUAL(int32_t(SOMAXCONN), options.backlog);
        const socketio::socket_options copy(options);
        CPPUNIT_ASSERT_EQUAL(int32_t(SOMAXCONN), copy.backlog);
    }

    void testZeroBufferSizeKeepsSystemDefault()
    {
        const int untouched = ::socket(AF_INET, SOCK_STREAM, 0);
        const int zero = ::socket(AF_INET, SOCK_STREAM, 0);
        const int sized = ::socket(AF_INET, SOCK_STREAM, 0);
        socketio::socket_options options;
        options.receiveBufferSize = 0;
        options.sendBufferSize = 0;
        options.applyConnect(zero);
        options.receiveBufferSize = 262144;
        options.sendBufferSize = 262144;
        options.applyConnect(sized);
        CPPUNIT_ASSERT_EQUAL(socketOption(untouched, SO_RCVBUF), socketOption(zero, SO_RCVBUF));
        CPPUNIT_ASSERT_EQUAL(socketOption(untouched, SO_SNDBUF), socketOption(zero, SO_SNDBUF));
        CPPUNIT_ASSERT(socketOption(sized, SO_RCVBUF) >= 262144);
        CPPUNIT_ASSERT(socketOption(sized, SO_SNDBUF) >= 262144);
        ::close(untouched);
        ::close(zero);
        ::close(sized);
    }

    // Closing the accepted end: with linger the client's read fails with a reset, without it the
    // client reads end of stream.
    void testConnectListenAcceptWithLingerOnAndOff()
    {
        const struct
        {
            bool linger;
            ssize_t clientRead;
        } cases[] = {{true, -1}, {false, 0}};
        for (const auto& c : cases)
        {
            socketio::socket_options options;
            options.linger = c.linger;
            socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), options));
            const uint16_t port = localPort(listener.get());
            socketio::SocketHandle client(socketio::SocketConnect(net::URI::FromString(loopbackURI(port)), options));
            net::URI peer = net::URI::FromString("tcp://");
            socketio::SocketHandle accepted(socketio::SocketAccept(listener.get(), peer));
            CPPUNIT_ASSERT(accepted.get() >= 0);
            CPPUNIT_ASSERT_EQUAL(std::string("127.0.0.1"), peer.getHost());
            CPPUNIT_ASSERT_EQUAL(localPort(client.get()), peer.getPort());
            CPPUNIT_ASSERT_EQUAL(socketio::FromSocketLocal(client.get(), true, "tcp").ToString(),
                                 socketio::FromSocketPeer(accepted.get(), "ssl").ToString().replace(0, 3, "tcp"));

            CPPUNIT_ASSERT(channeltest::sendAll(client.get(), "x"));
            std::string received;
            CPPUNIT_ASSERT(channeltest::receiveExactly(accepted.get(), received, 1));
            accepted.close();
            CPPUNIT_ASSERT(channeltest::waitReadable(client.get()));
            char byte;
            CPPUNIT_ASSERT_EQUAL(c.clientRead, ::recv(client.get(), &byte, 1, 0));
            if (c.clientRead < 0)
                CPPUNIT_ASSERT_EQUAL(ECONNRESET, errno);
        }
    }

    // A listener that does not accept yet completes the handshakes of as many connects as its queue
    // holds; the rest wait for SYN retries (a second or more). The default queue takes a burst of
    // 100 at once; a configured length still applies.
    void testListenQueueTakesABurstOfConnects()
    {
        const struct
        {
            int32_t backlog; // 0: the default
            bool allConnectAtOnce;
        } cases[] = {{0, true}, {2, false}};
        for (const auto& c : cases)
        {
            socketio::socket_options options;
            if (c.backlog != 0)
                options.backlog = c.backlog;
            socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), options));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(localPort(listener.get()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            constexpr int kConnects = 100;
            std::vector<std::unique_ptr<socketio::SocketHandle>> clients;
            std::vector<pollfd> waits;
            for (int i = 0; i < kConnects; ++i)
            {
                clients.push_back(std::make_unique<socketio::SocketHandle>(
                    ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
                CPPUNIT_ASSERT(clients.back()->get() >= 0);
                const int result =
                    ::connect(clients.back()->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
                CPPUNIT_ASSERT(result == 0 || errno == EINPROGRESS);
                waits.push_back({clients.back()->get(), POLLOUT, 0});
            }
            // Well under the first SYN retry, generous for a loaded machine.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
            int connected = 0;
            for (pollfd& wait : waits)
            {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (::poll(&wait, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1)
                    continue;
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(wait.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0)
                    ++connected;
            }
            if (c.allConnectAtOnce)
                CPPUNIT_ASSERT_EQUAL(kConnects, connected);
            else
                CPPUNIT_ASSERT_MESSAGE(std::to_string(connected), connected < kConnects / 2);
        }
    }

    void testSocketsAreCloseOnExec()
    {
        const socketio::socket_options options;
        socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), options));
        socketio::socket_options connectOptions;
        socketio::SocketHandle client(
            socketio::SocketConnect(net::URI::FromString(loopbackURI(localPort(listener.get()))), connectOptions));
        net::URI peer;
        socketio::SocketHandle accepted(socketio::SocketAccept(listener.get(), peer));
        CPPUNIT_ASSERT(closeOnExec(listener.get()));
        CPPUNIT_ASSERT(closeOnExec(client.get()));
        CPPUNIT_ASSERT(closeOnExec(accepted.get()));
    }

    void testWildcardListenerAcceptsIPv4Client()
    {
        const socketio::socket_options options;
        socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("tcp://*:0"), options));
        const int client = channeltest::connectLoopback(localPort(listener.get()));
        CPPUNIT_ASSERT(client >= 0);
        net::URI peer;
        socketio::SocketHandle accepted(socketio::SocketAccept(listener.get(), peer));
        CPPUNIT_ASSERT(accepted.get() >= 0);
        CPPUNIT_ASSERT_EQUAL(std::string("127.0.0.1"), peer.getHost());
        CPPUNIT_ASSERT_EQUAL(std::string("tcp"), peer.getScheme());
        ::close(client);
    }

    void testListenerNamesItselfLocalhost()
    {
        const socketio::socket_options options;
        socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("ws://127.0.0.1:0"), options));
        const std::string port = std::to_string(localPort(listener.get()));
        CPPUNIT_ASSERT_EQUAL("ws://localhost:" + port,
                             socketio::FromSocketLocal(listener.get(), false, "ws").ToString());
        CPPUNIT_ASSERT_EQUAL("ws://127.0.0.1:" + port,
                             socketio::FromSocketLocal(listener.get(), true, "ws").ToString());
    }

    void testConnectWithoutListenerThrows()
    {
        const channeltest::RefusedPort refusing;
        const std::string uri = loopbackURI(refusing.number());
        selftest::LogCapture capture("trellon");
        socketio::socket_options options;
        try
        {
            socketio::SocketConnect(net::URI::FromString(uri), options);
            CPPUNIT_FAIL("no exception");
        }
        catch (const net::Exception& e)
        {
            CPPUNIT_ASSERT_EQUAL("while connecting to " + uri, std::string(e.what()));
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "while connecting to " + uri));
    }

    void testBindFailureHidesPassword()
    {
        const socketio::socket_options options;
        socketio::SocketHandle listener(socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), options));
        const uint16_t port = localPort(listener.get());
        const std::string uri = "tcp://admin:s3cret@127.0.0.1:" + std::to_string(port);
        selftest::LogCapture capture("trellon");
        std::string text;
        try
        {
            socketio::SocketListen(net::URI::FromString(uri), options);
        }
        catch (const net::Exception& e)
        {
            text = e.what();
        }
        CPPUNIT_ASSERT_EQUAL("while binding to tcp://admin:***@127.0.0.1:" + std::to_string(port) +
                                 " failed with error code '" + std::to_string(EADDRINUSE) +
                                 "' : " + std::strerror(EADDRINUSE),
                             text);
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("while binding to"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("s3cret"));
    }

    void testListenFailureIsReported()
    {
        const std::string text = listenFailureInChild("tcp://admin:s3cret@127.0.0.1");
        const std::string expected = "while listening on tcp://admin:***@127.0.0.1 failed with error code '";
        CPPUNIT_ASSERT_EQUAL_MESSAGE(text, expected, text.substr(0, expected.size()));
    }

    void testFailedAcceptLeavesPeerUnchanged()
    {
        const int notListening = ::socket(AF_INET, SOCK_STREAM, 0);
        net::URI peer = net::URI::FromString("tcp://unchanged:1");
        CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), socketio::SocketAccept(notListening, peer));
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://unchanged:1"), peer.ToString());
        ::close(notListening);
    }
};

SELFTEST_SUITE(SocketTest);
