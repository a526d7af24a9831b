// An in-process WebSocket server for the WebSocket channels' self-tests.
#pragma once

#include <memory>
#include <string>

namespace websocket {

// Counts the connections that open and close, keeps the last message it received, sends to and
// closes all its connections on request, and lets the test thread wait for each of these with a
// time-out. Every wait is bounded; the await and get operations may run on any thread.
class IMockWebSocketServer
{
public:
    virtual ~IMockWebSocketServer() {}
    // Listens on the first IPv4 address of host (port 0: one the system chooses) and starts the
    // server's thread; returns "ws://<host>:<port>". Throws websocketpp::exception when it cannot
    // listen. Once per server.
    virtual std::string startListening(unsigned short port, std::string host) = 0;
    // Closes the open connections (closeConnections), then the listening socket. Throws
    // websocketpp::exception when the server is not listening.
    virtual void stopListening() = 0;
    virtual bool awaitOpenCount(int count, int timeoutMs) const = 0;
    virtual bool awaitCloseCount(int count, int timeoutMs) const = 0;
    virtual int getOpenCount() const = 0;
    virtual int getCloseCount() const = 0;
    // Starts the closing handshake of every open connection with status 1011 and the reason
    // "close", and forgets them; does not wait for the handshakes.
    virtual void closeConnections() = 0;
    // Sends the text as one binary message to every open connection.
    virtual void sendMessage(std::string message) = 0;
    // Waits until a message has arrived and copies the latest one; false after timeoutMs.
    virtual bool awaitReceiveMessage(std::string& message, int timeoutMs) = 0;
};

class MockWebSocketServerImpl;

// The server that tests create with new and delete; the owner stops a listening server before
// deleting it (the destructor stops the server's event loop and joins its thread).
class MockWebSocketServer : public IMockWebSocketServer
{
public:
    MockWebSocketServer();
    ~MockWebSocketServer() override;

    std::string startListening(unsigned short port, std::string host) override;
    void stopListening() override;
    bool awaitOpenCount(int count, int timeoutMs) const override;
    bool awaitCloseCount(int count, int timeoutMs) const override;
    int getOpenCount() const override;
    int getCloseCount() const override;
    void closeConnections() override;
    void sendMessage(std::string message) override;
    bool awaitReceiveMessage(std::string& message, int timeoutMs) override;

private:
    std::shared_ptr<MockWebSocketServerImpl> m_impl;
};

} // namespace websocket
