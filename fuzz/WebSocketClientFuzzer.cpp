// What a WebSocket server sends to our client channel over a real loopback connection: either a
// proper answer to the opening handshake followed by frames of every kind (data, fragments,
// control frames, the closing handshake, or anything else), or any answer at all in place of the
// handshake's. The channel runs its opening handshake as its transport does, then its event
// handling as the reactor would call it, until the server's end of the connection; its handler
// echoes. Whatever the bytes, nothing breaks, the handler never gets more payload than arrived and
// hears of the end at most once, and the channel ends within its bounds.
#include "EchoHandler.h"
#include "FuzzSupport.h"

#include "Common/SmartPtr.h"
#include "net/IChannelHandler.h"
#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"
#include "socketio/SelectReactor.h"
#include "socketio/socket_options.h"
#include "websocket/WebSocketChannel.h"

#include <websocketpp/base64/base64.hpp>
#include <websocketpp/sha1/sha1.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

// The loopback listener every input connects to; made once.
class Listener
{
public:
    Listener()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_socket, 4) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fuzz::fail(std::string("no loopback listener: ") + std::strerror(errno));
        m_port = ntohs(address.sin_port);
    }
    // A connected pair: the client's end and the server's.
    void connectPair(int& client, int& server) const
    {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        // libFuzzer's time-out alarm may interrupt the connect; the connection then goes on in the
        // background, and its outcome is read once the socket is writable.
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
            (errno != EINTR || !connectedAfterInterrupt(client)))
            fuzz::fail(std::string("no loopback connection: ") + std::strerror(errno));
        do
            server = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        while (server < 0 && errno == EINTR);
        if (server < 0)
            fuzz::fail(std::string("no accepted connection: ") + std::strerror(errno));
    }
    uint16_t port() const { return m_port; }

private:
    // Whether an interrupted connect of socket has completed; errno holds its error when not.
    static bool connectedAfterInterrupt(int socket)
    {
        pollfd writable = {socket, POLLOUT, 0};
        int ready;
        do
            ready = ::poll(&writable, 1, 5000);
        while (ready < 0 && errno == EINTR);
        int error = ready == 1 ? 0 : ETIMEDOUT;
        socklen_t length = sizeof(error);
        if (ready == 1 && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        errno = error;
        return error == 0;
    }

    int m_socket;
    uint16_t m_port;
};

// Whether socket has something to read within milliseconds. libFuzzer's time-out alarm
// interrupts a wait now and then: that is no silence of the peer.
bool readableWithin(int socket, int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        struct pollfd descriptor = {socket, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR || left <= 0)
            return false;
    }
}

// Reads the client's request up to its blank line (bounded).
std::string readHead(int socket)
{
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192)
    {
        if (!readableWithin(socket, 5000) || ::recv(socket, &byte, 1, 0) != 1)
            break;
        head += byte;
    }
    return head;
}

std::string answerTo(const std::string& request)
{
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos)
        fuzz::fail("the client sent no key");
    const std::size_t start = at + name.size();
    const std::string joined =
        request.substr(start, request.find("\r\n", start) - start) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char hash[20];
    websocketpp::sha1::calc(joined.data(), joined.size(), hash);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           websocketpp::base64_encode(hash, sizeof(hash)) + "\r\n\r\n";
}

// Takes what the client wrote, so that its writes never wait on a full connection.
void drain(int socket)
{
    char buffer[65536];
    while (::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
    {
    }
}

std::string frame(unsigned char first, const std::string& payload)
{
    std::string bytes(1, static_cast<char>(first));
    if (payload.size() < 126)
        bytes += static_cast<char>(payload.size());
    else
    {
        bytes += static_cast<char>(126);
        bytes += static_cast<char>(payload.size() >> 8);
        bytes += static_cast<char>(payload.size() & 0xff);
    }
    return bytes + payload;
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    const std::string proper(1, '\x01');
    return {proper + frame(0x82, "hello") + frame(0x88, std::string("\x03\xe8", 2) + "bye"),
            proper + frame(0x81, "text is dropped") + frame(0x82, std::string(300, 'b')),
            proper + frame(0x02, "frag") + frame(0x89, "ping") + frame(0x80, "ment"),
            proper + std::string("\x82\x7f\x00\x00\x00\x00\x80\x00\x00\x00xxxxxxxxxx", 20),
            proper + frame(0x8a, "unsolicited pong") + frame(0x88, ""),
            std::string(1, '\x00') + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
            std::string(1, '\x00') + "HTTP/1.1 511 Network Authentication Required\r\n\r\n",
            std::string(1, '\x00') + "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Listener listener;
    fuzz::Input input(data, size);
    const bool properAnswer = (input.byte() & 1) != 0;
    const std::string bytes = input.bytes(200000);

    int client = -1;
    int server = -1;
    listener.connectPair(client, server);
    socketio::socket_options options;
    options.receiveBufferSize = 4096;
    options.sendBufferSize = 65536;
    const Common::SmartPtr<websocket::WebSocketChannel> channel(new websocket::WebSocketChannel(client, options));
    const std::string uri = "ws://127.0.0.1:" + std::to_string(listener.port()) + "/fuzz";
    bool opened = false;
    std::thread opening([&] {
        try
        {
            channel->openLogicalConnection(uri.c_str());
            opened = true;
        }
        catch (const std::exception&)
        {
            // A refused or broken handshake: an exception is the channel's answer.
        }
    });
    const std::string request = readHead(server);
    const std::string answer = properAnswer ? answerTo(request) : bytes;
    ::send(server, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (!properAnswer)
        ::shutdown(server, SHUT_WR);
    opening.join();

    std::size_t offered = 0;
    if (opened)
    {
        const Common::SmartPtr<fuzz::EchoHandler> handler(new fuzz::EchoHandler(channel->getWriteDataStream()));
        channel->setChannelHandler(handler.get());
        std::size_t sent = 0;
        // The server ends its side once everything is sent, also when there was nothing to send.
        if (bytes.empty())
            ::shutdown(server, SHUT_WR);
        bool going = true;
        // Every round passes at least one byte on or ends the connection below; the rounds are
        // bounded all the same.
        for (int round = 0; going && round < 100000; ++round)
        {
            if (sent < bytes.size())
            {
                const ssize_t n = ::send(server, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                if (sent == bytes.size())
                    ::shutdown(server, SHUT_WR);
            }
            drain(server);
            if (!readableWithin(channel->getSocket(), 1000))
                fuzz::fail("the client's socket went quiet before its end");
            going = channel->onEvents(socketio::EventRead | socketio::EventWrite, socketio::SelectReactor::now());
        }
        if (going)
            fuzz::fail("the channel never saw the end of the connection");
        offered = sent;
        if (handler->received.size() > offered)
            fuzz::fail("more payload than bytes arrived");
        if (handler->ends > 1)
            fuzz::fail("the handler heard the end twice");
    }
    ::close(server);
    const auto start = std::chrono::steady_clock::now();
    channel->close();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(6))
        fuzz::fail("close took longer than its bound");
    return 0;
}
