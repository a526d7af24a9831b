// velmo_cued_host <folder> <port>
//
// A program for the gateway's tests that holds a hand-over where a test wants it: it stands in for
// a model host and answers the gateway's handshake only when told. It listens on 127.0.0.1:<port>
// at once (bound with SO_REUSEADDR) and closes each connection that ends before sending a whole
// handshake object (the gateway's probes); on the first one that sends one it writes the file
// <folder>/asked, waits until the file <folder>/answer exists and then answers "result" with the
// binary encoding. It ignores how that connection ends, and a child it started at first sleeps
// beside it in its process group: only a kill ends either before a minute has passed, after which
// both end by themselves, so a test that fails to end them leaves nothing behind for long.
// Exit status: 0 ended by itself, 2 usage, 1 the port could not be bound or a file not written.
#include "LoopbackListener.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);
using helpers::Clock;

bool touch(const std::string& path)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    close(file);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: velmo_cued_host <folder> <port>\n");
        return 2;
    }
    const auto end = Clock::now() + kLifetime;
    if (fork() == 0)
    {
        std::this_thread::sleep_until(end);
        return 0;
    }
    const std::string folder = argv[1];
    const int listener = helpers::listenOnLoopback(std::atoi(argv[2]));
    if (listener < 0)
        return 1;
    const int asking = helpers::acceptAsking(listener, end);
    if (asking < 0)
        return 0;
    if (!touch(folder + "/asked"))
        return 1;
    while (Clock::now() < end && access((folder + "/answer").c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (write(asking, helpers::kBinaryAnswer, sizeof(helpers::kBinaryAnswer) - 1) < 0)
        std::perror("write");
    // Whatever becomes of the connection, the program stays until its time is up or it is killed.
    std::this_thread::sleep_until(end);
    return 0;
}
