// The model host's command line.
#pragma once

#include <string>

namespace q7rapihost {

// What the command line asks for. An option is one whole argument, exactly as written; its value
// is the argument after it, whatever that holds; the first occurrence counts; one given last, or
// not at all, keeps the default. Every other argument is ignored.
struct HostOptions
{
    bool help = false;
    bool service = false;
    bool hasLogConfig = false;
    std::string logConfig;
    // Loopback with a port the system picks: a host started by hand serves no other machine.
    std::string listenUri = "tcp://127.0.0.1";
    bool hasListenOptions = false;
    std::string listenOptions;
    bool hasCoreConfig = false;
    std::string coreConfig;
    // Decimal as strtol reads it (leading blanks and a sign; no digits gives 0); -1: no limit.
    int closeTimeout = -1;

    // Reads argv[1..argc-1]. No state; any thread.
    static HostOptions parse(int argc, const char* const* argv);

    // The help text, ending in a line end.
    static const char* helpText();
};

} // namespace q7rapihost
