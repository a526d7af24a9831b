// The model host's option finding over a table of command lines.
#include "q7rapihost/HostOptions.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

// One row of the table. Rows are brace-initialised without member names, so the order of the
// members here is the order of the values in each row.
struct Case
{
    std::vector<const char*> args; // after the program name
    bool service;
    std::string listenUri;
    bool hasListenOptions;
    bool hasCoreConfig;
    std::string coreConfig;
    // -1 when the option is missing or has no value after it; text that is no number gives 0.
    int closeTimeout;
};

// The quotes keep an empty argument visible: "--listenoptions", "" becomes '--listenoptions' ''.
std::string show(const std::vector<const char*>& args)
{
    std::string text;
    for (const char* arg : args)
        text += std::string(text.empty() ? "" : " ") + "'" + arg + "'";
    return text;
}

} // namespace

int main()
{
    const std::string loopback = "tcp://127.0.0.1";
    // The rows fix these rules: the first of two equal options wins, names match whole and in
    // exact case, and an option in last place without its value counts as absent. An argument can
    // count twice: in "--listenuri", "--service" the second is both the URI and the service
    // switch.
    const std::vector<Case> cases = {
        {{}, false, loopback, false, false, "", -1},
        {{"--listenuri", "tcp://localhost:7542", "--closetimeout", "30"},
         false,
         "tcp://localhost:7542",
         false,
         false,
         "",
         30},
        {{"--closetimeout"}, false, loopback, false, false, "", -1},
        {{"--closetimeout", "abc"}, false, loopback, false, false, "", 0},
        {{"--closetimeout", "  -7x"}, false, loopback, false, false, "", -7},
        {{"--listenuri", "tcp://a:1", "--listenuri", "tcp://b:2"}, false, "tcp://a:1", false, false, "", -1},
        {{"--listenuri", "--service"}, true, "--service", false, false, "", -1},
        {{"--listen", "x", "--LISTENURI", "y", "--listenuri=tcp://x"}, false, loopback, false, false, "", -1},
        {{"--service", "--zerbconfig", "/etc/core.json"}, true, loopback, false, true, "/etc/core.json", -1},
        {{"--listenoptions", "", "--zerbconfig"}, false, loopback, true, false, "", -1},
    };
    int failures = 0;
    for (const Case& expected : cases)
    {
        // Unlike main's argv, this array has no null pointer at its end, so parse has to stop at
        // the count.
        std::vector<const char*> argv{"q7rapihost"};
        argv.insert(argv.end(), expected.args.begin(), expected.args.end());
        const q7rapihost::HostOptions found =
            q7rapihost::HostOptions::parse(static_cast<int>(argv.size()), argv.data());
        // A member added to Case goes unchecked until it is compared here too.
        if (found.service != expected.service || found.listenUri != expected.listenUri ||
            found.hasListenOptions != expected.hasListenOptions || found.hasCoreConfig != expected.hasCoreConfig ||
            found.coreConfig != expected.coreConfig || found.closeTimeout != expected.closeTimeout)
        {
            std::cerr << "wrong options for " << show(expected.args) << ": service " << found.service << ", uri '"
                      << found.listenUri << "', options " << found.hasListenOptions << ", config "
                      << found.hasCoreConfig << " '" << found.coreConfig << "', close time-out " << found.closeTimeout
                      << '\n';
            // The loop goes on, so one run shows each row that differs.
            ++failures;
        }
    }
    // A row adds at most one failure, so the unsigned subtraction cannot wrap: 2 failures in 10
    // rows print "8 of 10".
    std::cout << cases.size() - failures << " of " << cases.size() << " command lines read as expected\n";
    return failures == 0 ? 0 : 1;
}
