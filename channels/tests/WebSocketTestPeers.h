// Peers of the WebSocket tests that none of our channels is: Debian's python3-websockets as server
// and as client, and a plain TCP server for hand-made exchanges.
#pragma once

#include "TestSupport.h"

#include "selftest/PipedProgram.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace channeltest {

// An independent WebSocket server (websocket_peer.py) on 127.0.0.1, a port of its own, until the
// object goes: every message is echoed, or with {"--close", "N"} each connection is closed with
// status N at once. Throws std::runtime_error when it does not start.
class PythonPeer
{
public:
    // certificateFile: serve TLS with that key and certificate (the test certificates' pass
    // phrase); empty: plain.
    explicit PythonPeer(const std::vector<std::string>& options = {}, const std::string& certificateFile = "");
    std::string uri(const char* scheme = "ws", const char* host = "127.0.0.1") const;

private:
    std::unique_ptr<selftest::PipedProgram> m_process;
    uint16_t m_port = 0;
};

// What websocket_client.py reports of one exchange with a server.
struct PythonClientReport
{
    int exitCode = -1;
    // Its output: "SIZES <payload sizes of the messages it received, comma separated>", "INTACT yes"
    // or "INTACT no", "CLOSED <close code the server answered>", or "ERROR <text>".
    std::string output;
};

// Runs websocket_client.py against uri to its end (bounded): it sends a text message first when
// sendText, then one binary message of sendSize pattern bytes (pythonPeerBytes), reads messages
// until expectSize bytes arrived, checks them against the pattern and closes with status 1000.
// caFile: the root to verify a "wss" server with (its name is checked).
PythonClientReport runPythonClient(const std::string& uri, size_t sendSize, size_t expectSize, bool sendText,
                                   const std::string& caFile = "");

// The command line of websocket_idle_clients.py: count connections to uri that complete their
// opening handshake, report "OPEN <count>" and then send nothing until their input ends. caFile:
// the root to verify a "wss" server with.
std::vector<std::string> idleClientsCommand(const std::string& uri, int count, const std::string& caFile = "");

// The bytes both sides of the client exchanges use: byte i is (i * 31 + i / 256) mod 256.
std::string pythonPeerBytes(size_t size);

// A plain TCP server on 127.0.0.1 that runs a function for each of the first connections it
// accepts, on a thread of its own.
class RawPeer
{
public:
    RawPeer(int connections, std::function<void(int)> serve);
    ~RawPeer();
    std::string uri() const;

private:
    int m_listener;
    uint16_t m_port;
    std::unique_ptr<TestThread> m_thread;
};

// The options of a "wss" server on the test certificates' "localhost" key, and of a client that
// trusts their root and connects directly.
std::string tlsServerOptions();
std::string tlsClientOptions();

// A hand-made client: the opening handshake for target on a blocking socket to 127.0.0.1:port, with
// extraHeaders (each ending in CRLF) in the request. Returns the socket, or -1 when the server did
// not answer 101 with the right key.
int rawWebSocketClient(uint16_t port, const std::string& extraHeaders = "", const std::string& target = "/");
// Whether the peer ends the connection within timeoutMs (whatever it sent before).
bool endsWithin(int socket, int timeoutMs);
// A frame as a client sends it (masked): the first byte, then the payload length in its shortest
// form; the payload is masked with a fixed key.
std::string maskedFrame(unsigned char first, const std::string& payload);

// Reads an HTTP head (a handshake request or answer) up to its blank line.
std::string readRequest(int connection);
// The value of a header of that head; "" when it has none.
std::string headerValue(const std::string& request, const std::string& name);
// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string acceptKey(const std::string& key);
// Reads a client's upgrade request and answers it with 101; returns the request.
std::string answerUpgrade(int connection);

} // namespace channeltest
