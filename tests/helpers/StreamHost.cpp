// velmo_stream_host <port> <together|after> <bytes>
//
// A program for the gateway's tests and benchmarks that streams as soon as its session begins: it
// stands in for a model host, listens on 127.0.0.1:<port> at once (bound with SO_REUSEADDR), closes
// each connection that ends before sending a whole handshake object (the gateway's probes), and
// answers the first one that sends one with "result" and the binary encoding. Then it sends <bytes>
// bytes (0: for as long as its peer reads), byte i being i % 251, so a reader can tell where in the
// stream each byte it reads belongs; with "together" the answer and the stream's first 64 KiB leave
// in one write, with "after" the stream follows the answer's write at once. It sends in writes of
// up to 1 MiB, ends its sending after the last byte, and exits once its peer has closed, its peer
// has left, or two minutes have passed in any case.
// Exit status: 0 the stream was sent or its peer left, 1 the port could not be bound or no peer
// asked in time, 2 usage.
#include "LoopbackListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr auto kLifetime = std::chrono::seconds(120);
constexpr size_t kWriteBytes = 1 << 20;
constexpr size_t kFirstBytes = 64 << 10;
constexpr unsigned kPeriod = 251;

// Writes all of [data, data + size); false once the peer has gone.
bool sendAll(int connection, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t sent = send(connection, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[2], "together") != 0 && std::strcmp(argv[2], "after") != 0))
    {
        std::fprintf(stderr, "usage: velmo_stream_host <port> <together|after> <bytes>\n");
        return 2;
    }
    alarm(static_cast<unsigned>(kLifetime.count()));
    const bool together = std::strcmp(argv[2], "together") == 0;
    const uint64_t total = std::strtoull(argv[3], nullptr, 10);
    const int listener = helpers::listenOnLoopback(std::atoi(argv[1]));
    if (listener < 0)
        return 1;
    const int peer = helpers::acceptAsking(listener, helpers::Clock::now() + kLifetime);
    if (peer < 0)
        return 1;
    close(listener);

    // One period more than a write, so that every write starts at its place in the period.
    std::vector<char> pattern(kWriteBytes + kPeriod);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i % kPeriod);
    const size_t answerBytes = sizeof(helpers::kBinaryAnswer) - 1;
    uint64_t sent = 0;
    if (together)
    {
        sent = total == 0 ? kFirstBytes : std::min<uint64_t>(total, kFirstBytes);
        std::string first(helpers::kBinaryAnswer, answerBytes);
        first.append(pattern.data(), static_cast<size_t>(sent));
        if (!sendAll(peer, first.data(), first.size()))
            return 0;
    }
    else if (!sendAll(peer, helpers::kBinaryAnswer, answerBytes))
        return 0;
    while (total == 0 || sent < total)
    {
        const size_t size =
            total == 0 ? kWriteBytes : static_cast<size_t>(std::min<uint64_t>(total - sent, kWriteBytes));
        if (!sendAll(peer, pattern.data() + sent % kPeriod, size))
            return 0;
        sent += size;
    }
    shutdown(peer, SHUT_WR);
    // What the peer sends (nothing, in the tests) is read and dropped until it closes.
    char drop[4096];
    while (helpers::readable(peer, helpers::Clock::now() + kLifetime) && read(peer, drop, sizeof(drop)) > 0)
    {
    }
    return 0;
}
