// A plain blocking TCP peer on a loopback address, for tests that need a server outside the
// channel library (a fake proxy, a far side that sends and ends).
#pragma once

#include "TestSupport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace channeltest {

// One thread accepts connections one after another and runs the session on each; the socket is
// closed (gracefully) when the session returns. Sessions bound every wait and end early once
// stopping() is true. The destructor stops accepting, waits for the thread and closes the listener.
class LoopbackServer
{
public:
    using Session = std::function<void(int socket, const LoopbackServer& server)>;

    // ipv6: listen on ::1 instead of 127.0.0.1. receiveBuffer: SO_RCVBUF of accepted sockets
    // (0: the system's).
    explicit LoopbackServer(Session session, bool ipv6 = false, int receiveBuffer = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    // "tcp://127.0.0.1:<port>" or "tcp://[::1]:<port>".
    std::string uri() const;
    size_t accepted() const { return m_accepted; }
    bool stopping() const { return m_stopping; }

private:
    void run();

    const Session m_session;
    const bool m_ipv6;
    int m_listener;
    uint16_t m_port;
    std::atomic<bool> m_stopping;
    std::atomic<size_t> m_accepted;
    std::unique_ptr<TestThread> m_thread;
};

// Session helpers, each bounded by timeoutMs and by the server's stop.
// Reads until the text ends with terminator; false on end of stream, failure or time-out.
bool readUntil(int socket, const std::string& terminator, std::string& text, const LoopbackServer& server,
               int timeoutMs = 5000);
// A whole session: sends back what arrives until the peer closes (at most 20 s).
void echoUntilClosed(int socket, const LoopbackServer& server);

// Client side, on a blocking socket. Sends the text and expects it back from an echoing peer.
bool echoes(int socket, const std::string& text);
// True when the connection ends (end of stream or reset) within 5 s; bytes before the end are
// skipped.
bool endsSoon(int socket);

} // namespace channeltest
