// velmo_delayed_listener <report-file|-> <delay-ms|never> <port>
//
// A program for the gateway's tests that starts a program and waits for it to listen. It writes
// its report (ProcessReport.h) unless given "-", then, after delay-ms milliseconds, listens on
// 127.0.0.1:<port> (bound with SO_REUSEADDR) and closes every connection it accepts; with "never"
// it only waits. Either way it ends by itself after a minute, so a test that fails to stop it
// leaves nothing behind for long.
// Exit status: 0 ended by itself, 2 usage, 1 the report could not be written or the port not bound.
#include "LoopbackListener.h"
#include "ProcessReport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr auto kLifetime = std::chrono::seconds(60);

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: velmo_delayed_listener <report-file|-> <delay-ms|never> <port>\n");
        return 2;
    }
    if (std::strcmp(argv[1], "-") != 0 && !helpers::writeProcessReport(argv[1], argc, argv))
        return 1;
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    if (std::strcmp(argv[2], "never") == 0)
    {
        std::this_thread::sleep_until(end);
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    const int listener = helpers::listenOnLoopback(std::atoi(argv[3]));
    if (listener < 0)
        return 1;
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, 200) > 0)
        {
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0)
                close(accepted);
        }
    }
    close(listener);
    return 0;
}
