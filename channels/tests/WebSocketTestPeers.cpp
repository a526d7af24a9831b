/*
 * Supplies the remote ends for WebSocket tests: Python scripts run as child processes, and
 * hand-written peers that speak the protocol over plain loopback sockets. The Python side builds
 * argument lists and learns results through the child's output and exit status. The raw side runs
 * a caller's callback on each accepted connection, or opens a client socket itself, with shared
 * helpers for the upgrade handshake and frame encoding. The handshake has to finish before frames
 * are exchanged, and the helpers leave any bytes after it unread in the socket.
 */
#include "WebSocketTestPeers.h"

#include "TestCertificates.h"

#include <websocketpp/base64/base64.hpp>
#include <websocketpp/sha1/sha1.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace channeltest {

namespace {

std::string scriptPath(const char* name)
{
    return std::string(VELMO_CHANNEL_TEST_SCRIPTS "/") + name;
}

} // namespace

// Blocks until the script announces its port, so uri() is usable as soon as construction succeeds;
// otherwise it throws. The certificate file is passed as both certificate and key, so it must
// contain both.
PythonPeer::PythonPeer(const std::vector<std::string>& options, const std::string& certificateFile)
{
    std::vector<std::string> arguments = {"/usr/bin/python3", scriptPath("websocket_peer.py")};
    if (!certificateFile.empty())
    {
        const TestCertificates& certificates = TestCertificates::get();
        arguments.insert(arguments.end(),
                         {"--cert", certificateFile, "--key", certificateFile, "--password", certificates.passPhrase});
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    m_process.reset(new selftest::PipedProgram(arguments));
    std::string line;
    // Stops at a newline, at 64 characters or when a read fails, so a script printing something
    // else cannot keep the loop running on endless output.
    while (line.find('\n') == std::string::npos && line.size() < 64 && m_process->readOutput(line, 1))
    {
    }
    // The prefix test must come first: it rejects an empty line before back() is called on it.
    if (line.compare(0, 5, "PORT ") != 0 || line.back() != '\n')
        throw std::runtime_error("the python3-websockets peer did not start: '" + line + "'");
    // For "PORT 40123\n", substr(5) gives "40123\n" and stoi stops at the newline, yielding 40123.
    m_port = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

std::string PythonPeer::uri(const char* scheme, const char* host) const
{
    return std::string(scheme) + "://" + host + ":" + std::to_string(m_port) + "/";
}

PythonClientReport runPythonClient(const std::string& uri, size_t sendSize, size_t expectSize, bool sendText,
                                   const std::string& caFile)
{
    std::vector<std::string> arguments = {
        "/usr/bin/python3", scriptPath("websocket_client.py"), uri, "--send", std::to_string(sendSize),
        "--expect",         std::to_string(expectSize)};
    if (sendText)
        arguments.push_back("--text");
    if (!caFile.empty())
        arguments.insert(arguments.end(), {"--cafile", caFile});
    selftest::PipedProgram client(arguments);
    client.closeInput();
    PythonClientReport report;
    client.readOutputToEnd(report.output, 20000);
    int status = 0;
    // The exit code keeps its initial value if the client is still running after the wait or was
    // ended by a signal.
    if (client.waitForExit(status, 5000) && WIFEXITED(status))
        report.exitCode = WEXITSTATUS(status);
    return report;
}

std::vector<std::string> idleClientsCommand(const std::string& uri, int count, const std::string& caFile)
{
    std::vector<std::string> arguments = {"/usr/bin/python3", scriptPath("websocket_idle_clients.py"), uri,
                                          std::to_string(count)};
    if (!caFile.empty())
        arguments.insert(arguments.end(), {"--cafile", caFile});
    return arguments;
}

// Adding i / 256 keeps consecutive 256-byte blocks different: byte 0 is 0, but byte 256 is (7936 +
// 1) & 0xff = 1. Misplaced blocks therefore show up in a comparison.
std::string pythonPeerBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + i / 256) & 0xff);
    return bytes;
}

RawPeer::RawPeer(int connections, std::function<void(int)> serve)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(m_listener, 4);
    // The address left the port at zero, so the kernel picked a free one at bind; it has to be
    // read back here.
    m_port = localPort(m_listener);
    // Connections are served one after another. The thread closes each descriptor once the
    // callback returns, so the callback must not close it. A wait without a new connection ends
    // the loop early.
    m_thread.reset(new TestThread([this, connections, serve] {
        for (int i = 0; i < connections && waitReadable(m_listener, 10000); ++i)
        {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            serve(connection);
            ::close(connection);
        }
    }));
}

RawPeer::~RawPeer()
{
    ::shutdown(m_listener, SHUT_RDWR);
    // Shutting down the listener wakes a thread waiting on it. The descriptor is closed only after
    // the thread object is gone, because the lambda still uses m_listener.
    m_thread.reset();
    ::close(m_listener);
}

std::string RawPeer::uri() const
{
    return "ws://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::string tlsServerOptions()
{
    const TestCertificates& certificates = TestCertificates::get();
    return "PrivatePassword=" + certificates.passPhrase + ";CertificateFile=" + certificates.serverFile +
           ";PrivateKeyFile=" + certificates.serverFile + ";";
}

std::string tlsClientOptions()
{
    return "EnableProxy=false;CAFile=" + TestCertificates::get().rootFile;
}

// Returns a connected socket that the caller must close, or -1 if the upgrade is refused. Each
// line in extraHeaders needs its own trailing "\r\n", since the blank line follows directly.
int rawWebSocketClient(uint16_t port, const std::string& extraHeaders, const std::string& target)
{
    const int socket = connectLoopback(port);
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    sendAll(socket, "GET " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n");
    const std::string answer = readRequest(socket);
    if (answer.compare(0, 12, "HTTP/1.1 101") != 0 || headerValue(answer, "Sec-WebSocket-Accept") != acceptKey(key))
    {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Discards incoming data until the peer ends the connection; a receive error such as a reset
// counts as an end too. Silence for timeoutMs gives false.
bool endsWithin(int socket, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (!waitReadable(socket, timeoutMs))
            return false;
        const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
    }
    return false;
}

// Builds one client frame, with first holding the FIN bit and opcode. With 0x81 and "Hi" the bytes
// are 81 82 11 22 33 44 59 4b.
std::string maskedFrame(unsigned char first, const std::string& payload)
{
    std::string frame(1, static_cast<char>(first));
    const size_t size = payload.size();
    if (size < 126)
        frame += static_cast<char>(0x80 | size);
    else if (size < 65536)
    {
        // Sizes from 126 to 65535 follow as two big-endian bytes: 300 becomes fe 01 2c.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xff);
    }
    else
    {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < size; ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// Reads byte by byte so that nothing beyond the blank line is consumed. On timeout, disconnect or
// the size limit it returns what has arrived so far, possibly without the terminator.
std::string readRequest(int connection)
{
    std::string request;
    char byte;
    while (request.find("\r\n\r\n") == std::string::npos && waitReadable(connection) &&
           ::recv(connection, &byte, 1, 0) == 1 && request.size() < 65536)
        request += byte;
    return request;
}

// The match is case-sensitive and expects exactly one colon and space after the name. A missing
// header gives an empty string.
std::string headerValue(const std::string& request, const std::string& name)
{
    const size_t at = request.find(name + ": ");
    if (at == std::string::npos)
        return "";
    const size_t start = at + name.size() + 2;
    return request.substr(start, request.find("\r\n", start) - start);
}

std::string acceptKey(const std::string& key)
{
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char hash[20];
    // The accept value is the Base64 form of the raw 20-byte digest, not of its hex text, which
    // makes it 28 characters long.
    websocketpp::sha1::calc(joined.data(), joined.size(), hash);
    return websocketpp::base64_encode(hash, sizeof(hash));
}

// Returns the request so that the caller can inspect its path and headers after the connection has
// switched to frames.
std::string answerUpgrade(int connection)
{
    const std::string request = readRequest(connection);
    sendAll(connection, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                            acceptKey(headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n");
    return request;
}

} // namespace channeltest
