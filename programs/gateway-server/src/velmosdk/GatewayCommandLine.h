// What the gateway program is asked to do: its command line and configuration file, read into
// settings.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velmosdk {

// The settings of one run. Texts are as given, with "${ConfigFolder}" already replaced where it
// applies (rule folder, log file, logger configuration).
struct GatewaySettings
{
    // The configuration file read; empty when none was.
    std::string configFile;
    bool hasRuleFolder = false;
    std::string ruleFolder;
    // Empty: the gateway configuration's default URI.
    std::vector<std::string> listenUris;
    // Key=value items for the channel servers; a pass phrase among them is better kept in the
    // configuration file than on a command line others can read.
    std::string listenOptions;
    bool verbose = false;
    // Empty: log to the console, or as logConfig says.
    std::string logFile = "/tmp/velmosdksrv.xml";
    // Not empty: log4cxx's XML configuration, which overrides verbose; logFile is then empty.
    std::string logConfig;
    // Without its one trailing separator.
    std::string imageFolder = "/tmp/velmo";
    std::string pidFile = "/tmp/velmosdksrv.pid";
    // Of the starts in progress at once, how many one client address holds (1 to 64); one above
    // maxStarts lets an address hold them all.
    int maxStartsPerAddress = 16;
    // How many host starts are in progress at once (1 to 1024); 0: two for each processor the
    // gateway may run on.
    int maxStarts = 0;
    // How many leading bits of an IPv6 client's address name one client address (1 to 128).
    int ipv6PrefixLength = 64;
    bool daemon = false;
    // What reading found that the run goes on without, each already written on standard error
    // after "warning: "; for the log.
    std::vector<std::string> warnings;
};

// Stateless; one thread.
class GatewayCommandLine
{
public:
    // Parses the command line and the configuration file (the one given with "config", else
    // defaultConfigFile when it exists; a UTF-8 byte-order mark at its start is passed over, one of
    // UTF-16 or UTF-32 refuses it; a line of it is named by its number, and by its key only where
    // that is a slip of a key of the file, never by its value or its text: ConfigFileText) into
    // settings. Help, version and option errors are written to out and err here. Returns -1 when
    // the program is to run, else its exit code: 0 after help or version; 1, with one "error: "
    // line on err naming what is at fault and why, after an option error (an argument that is no
    // option included), a file named with "config" that is missing or cannot be read or parsed, a
    // "verbose" value that is no switch word, a "max-starts-per-address" that is no number from 1
    // to 64, a "max-starts" that is no number from 1 to 1024, an "ipv6-prefix-length" that is no number from 1 to
    // 128, "logfile" and "logconfig" both given on the command line or both in the file (where one is given on each,
    // the command line's wins), or a listen URI whose port is no number from 0 to 65535,
    // whose user info would cut it short, that holds a "#", whose IPv6 host lacks its brackets, whose TLS scheme
    // ("ssl", "https", "wss") has no certificate in the listen options, or that names the host and port of another. A
    // file at the default path that exists but cannot be used is one "warning: " line, and the run goes on without it;
    // so is each line of the file read whose value a "#" written against it cuts short (the key named, not the value),
    // and each key of the listen options that no listener reads (a key that may be the rest of a value not shown is not
    // named).
    static int read(int argc, const char* const* argv, const std::string& defaultConfigFile, GatewaySettings& settings,
                    std::ostream& out, std::ostream& err);

    // The value of key in the channel options ("Key=value;Key=value"), read as the transports read
    // it: items split at ";", the last item of a name counts, an item without "=" has the empty value;
    // "" when none names it.
    static std::string listenOption(const std::string& options, const std::string& key);

    // Whether a listen URI as written leaves its port to the system (no port, or port 0), so
    // that only its local URI tells where it listens.
    static bool leavesPortToSystem(const std::string& uri);

    // The value with "${ConfigFolder}" (its first occurrence) replaced by configFolder(configFile)
    // followed by whatever came after the placeholder; what stood before it is dropped. Unchanged
    // without the placeholder.
    static std::string replaceConfigFileLocation(const std::string& value, const std::string& configFile);

    // The absolute folder of configFile, however it is written: a relative path (a bare file name
    // included) is taken from the working folder, and its "." elements are dropped; "" for "".
    static std::string configFolder(const std::string& configFile);
};

} // namespace velmosdk
