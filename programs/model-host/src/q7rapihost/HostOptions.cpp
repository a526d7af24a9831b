/*
 * Fills a HostOptions by looking up each option on its own: parse() scans the arguments afresh for
 * each name, so their order does not matter. Flags need only find(); options with a value go
 * through findValue(), which writes its target only on success, so the defaults set in the struct
 * survive. A value is not skipped by the other lookups: "--logcfg --help" sets logConfig to
 * "--help" and help to true.
 */
#include "q7rapihost/HostOptions.h"

#include <cstdlib>
#include <cstring>

namespace q7rapihost {

namespace {

// The index of the first argument equal to name, or 0 when there is none.
int find(int argc, const char* const* argv, const char* name)
{
    // Starts behind the program name, which leaves index 0 free to mean "not found".
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return i;
    return 0;
}

// The value after the first occurrence of name; false when name is absent or last.
bool findValue(int argc, const char* const* argv, const char* name, std::string& value)
{
    const int at = find(argc, argv, name);
    // With argc 3, a name at index 2 has no value (2 + 1 >= 3), and value stays untouched.
    if (at == 0 || at + 1 >= argc)
        return false;
    value = argv[at + 1];
    return true;
}

} // namespace

HostOptions HostOptions::parse(int argc, const char* const* argv)
{
    HostOptions options;
    options.help = find(argc, argv, "--help") != 0;
    options.service = find(argc, argv, "--service") != 0;
    options.hasLogConfig = findValue(argc, argv, "--logcfg", options.logConfig);
    // The result is dropped: listenUri has a usable default, so nobody needs to know whether it
    // was given.
    findValue(argc, argv, "--listenuri", options.listenUri);
    options.hasListenOptions = findValue(argc, argv, "--listenoptions", options.listenOptions);
    options.hasCoreConfig = findValue(argc, argv, "--zerbconfig", options.coreConfig);
    std::string closeTimeout;
    // Goes through a text of its own so that an absent option keeps -1; "30s" gives 30, as strtol
    // stops at the first non-digit.
    if (findValue(argc, argv, "--closetimeout", closeTimeout))
        options.closeTimeout = static_cast<int>(std::strtol(closeTimeout.c_str(), nullptr, 10));
    return options;
}

const char* HostOptions::helpText()
{
    // Repeats the option names of parse() and the defaults of HostOptions; change them together.
    return "usage: q7rapihost [options]\n"
           "Serves one model session: listens, waits until one client session has come and gone, then ends.\n"
           "  --listenuri <uri>        URI to listen on (default tcp://127.0.0.1, any free port)\n"
           "  --listenoptions <text>   channel options of the listen service\n"
           "  --zerbconfig <file>      invocation core configuration (JSON)\n"
           "  --closetimeout <s>       seconds a closing project may take, -1 for no limit (default -1)\n"
           "  --service                run as the slave of the process that started this one\n"
           "  --logcfg <file>          log4cxx XML configuration (default: no logging)\n"
           "  --help                   print this text\n";
}

} // namespace q7rapihost
