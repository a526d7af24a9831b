// Small helpers shared by the channel library's self-tests: bounded waits, plain loopback
// sockets, and a thread that runs a function.
#pragma once

#include "Common/OwnedThread.h"
#include "selftest/WaitUntil.h"
#include "socketio/SocketHandle.h"

#include <cstdint>
#include <functional>
#include <string>

namespace net {
class IWriteDataStream;
}

namespace channeltest {

using selftest::waitUntil;

const size_t kMebibyte = 1 << 20;

// The port a channel URI names.
uint16_t portOf(const char* uri);

// "tcp://127.0.0.1:<port>".
std::string loopbackURI(uint16_t port);

// The port a socket is bound to.
uint16_t localPort(int socket);

// Bytes that do not repeat with any short period, so that a lost, repeated or reordered stretch
// shows; another seed gives another stream.
std::string patternBytes(size_t size, uint32_t seed = 0);

// A port on 127.0.0.1 where every connection is refused while the object lives. The port stays
// bound without listening: a port that was only looked up and released could be taken by any
// listener of any process before the test connects, and the connection would then succeed.
class RefusedPort
{
public:
    RefusedPort();

    uint16_t number() const { return m_number; }

private:
    socketio::SocketHandle m_socket;
    uint16_t m_number;
};

// The number of descriptors this process has open.
size_t openDescriptors();

// Waits until the socket is readable; false after timeoutMs.
bool waitReadable(int socket, int timeoutMs = 5000);

// A plain blocking TCP socket connected to 127.0.0.1:port, or -1.
int connectLoopback(uint16_t port);

// Sends all bytes on a blocking socket; false when the connection failed.
bool sendAll(int socket, const std::string& bytes);

// Receives exactly count bytes on a blocking socket, each wait bounded; false on end of stream,
// failure or time-out.
bool receiveExactly(int socket, std::string& bytes, size_t count, int timeoutMs = 5000);

// Sends blocks of 4096 bytes, 1 ms apart, until a send fails or attempts are used up, with SIGPIPE
// at its default action meanwhile (which ends the process: a caller that returns has shown that
// no signal was raised). Returns the last result.
int sendWithFatalSigpipe(net::IWriteDataStream& stream, int attempts);

// The message of the net::Exception that action throws; "" when it throws none (other exceptions
// pass on).
std::string failureOf(const std::function<void()>& action);

// Descriptors numbered above 1023 while it lives, the most that select could ever watch: the soft
// limit of open descriptors is raised to the hard one (so that at least `wanted` can be open) and
// restored on destruction. A hard limit too low for that fails the test at construction.
class HighDescriptors
{
public:
    explicit HighDescriptors(int wanted = 1200);
    ~HighDescriptors();
    HighDescriptors(const HighDescriptors&) = delete;
    HighDescriptors& operator=(const HighDescriptors&) = delete;

    // A duplicate of socket numbered at least 1100, which the caller closes.
    static int above1023(int socket);

private:
    uint64_t m_savedSoftLimit;
};

// Runs a function on a thread of its own; the destructor joins it. An exception that escapes the
// function is kept as failure().
class TestThread
{
public:
    explicit TestThread(std::function<void()> body);
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    void join();
    // The text of an exception that escaped the function ("" when none did); read after join.
    const std::string& failure() const { return m_failure; }

private:
    std::string m_failure;
    Common::OwnedThread m_thread; // last: joined before m_failure goes
};

} // namespace channeltest
