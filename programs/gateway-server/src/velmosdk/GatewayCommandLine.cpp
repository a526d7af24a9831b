#include "velmosdk/GatewayCommandLine.h"

#include "velmosdk/ConfigFileText.h"

#include "Common/Redaction.h"
#include "Common/SmartPtr.h"
#include "ProductVersion/Info.h"
#include "net/OptionKeys.h"
#include "net/Redaction.h"
#include "zerbsvc/IConfig.h"
#include "zerbsvc/IMainService.h"

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace po = boost::program_options;

namespace velmosdk {

namespace {

const char* const configFolderPlaceholder = "${ConfigFolder}";
// Of the host starts in progress at once.
const int kDefaultStartsPerAddress = 16;
const int kMostStartsPerAddress = 64;
// Far above what a machine's processors run side by side.
const int kMostStarts = 1024;
// One host commonly holds a whole /64.
const int kDefaultIPv6PrefixLength = 64;

struct OptionGroups
{
    po::options_description generic{"Generic options"};
    po::options_description service{"Service Configuration"};
    po::options_description logging{"Logging Configuration"};
    po::options_description all;
    po::options_description fromFile;

    OptionGroups()
    {
        generic.add_options()("version,v", "print the version and the build, and exit")(
            "help", "print these options and exit")("config,c", po::value<std::string>(),
                                                    "the configuration file (default /etc/velmosdksrv.cfg)")(
            "daemon,D",
            "run as a daemon writing the pid file; the command returns once the gateway listens (status 0) "
            "or could not start (status 1)")("console", "run in the console, the default; wins over --daemon");
        service.add_options()("rule-folder,r", po::value<std::string>(),
                              "the folder of the rule files (*.rule), read at start")(
            "listen-uri,l", po::value<std::vector<std::string>>()->composing(),
            "a URI to listen on; give it once for each (default tcp://127.0.0.1:7321/)")(
            "listen-options", po::value<std::string>(),
            "channel options of every listen uri, such as the certificate and key of ssl and wss")(
            "pidfile,p", po::value<std::string>()->default_value("/tmp/velmosdksrv.pid"),
            "where daemon mode writes the process id")(
            "max-starts", po::value<std::string>(),
            "how many host starts may be in progress at once, 1 to 1024; by default two for each processor the "
            "gateway may run on (its affinity or CPU quota), as more only slow each other down")(
            "max-starts-per-address", po::value<std::string>()->default_value(std::to_string(kDefaultStartsPerAddress)),
            "how many of the host starts in progress one client address may hold, 1 to 64 (behind a "
            "balancer every client has the balancer's address); above max-starts, all of them")(
            "ipv6-prefix-length", po::value<std::string>()->default_value(std::to_string(kDefaultIPv6PrefixLength)),
            "how many leading bits of an IPv6 client's address make one client address, 1 to 128, for the "
            "shares of the starts and of the waiting places (one host commonly holds a whole /64; an IPv4 "
            "client, also one mapped into IPv6, is its address)");
        logging.add_options()("verbose", "log everything (level ALL), not only INFO and above")(
            "logfile", po::value<std::string>(),
            "the log file (default /tmp/velmosdksrv.xml), in a folder that exists, never a file the gateway reads; "
            "\"\" logs to the console")("imagefolder", po::value<std::string>(),
                                        "the value of ${ImageFolder} in rules")(
            "logconfig", po::value<std::string>(),
            "a log4cxx XML configuration instead of --logfile (not beside it), which also replaces --verbose; a file "
            "an appender cannot open, or one the gateway reads, ends the start");
        all.add(generic).add(service).add(logging);
        fromFile.add(service).add(logging);
    }
};

void printVersion(std::ostream& out)
{
    const ProductVersion::Info& info = ProductVersion::Info::instance();
    out << "VELMO SDK Server " << info.getMajor() << '.' << info.getMinor() << '.' << info.getRelease() << '.'
        << info.getPatch() << " (" << info.getArchitecture() << ", " << info.getBuildConfig() << ")\n"
        << "Build at " << info.getBuildHost() << " on " << info.getBuildDate() << " from git-hash " << info.getHash()
        << '\n';
}

// The options library quotes a refused argument, or only its value, in its error text; a
// misspelt option, or a refused line of the configuration file, must not put a password on
// standard error. Each item where the text quotes it ('<item>'), and each part of it after an
// "=", is shown as the items are shown in a log line (net::maskArguments), and nothing else of the
// text is touched.
std::string maskShown(std::string text, const std::vector<std::string>& items)
{
    const std::vector<std::string> shownItems = net::maskArguments(net::kGatewayProgram, items);
    for (size_t i = 0; i < items.size(); ++i)
    {
        const std::string& item = items[i];
        for (std::string::size_type start = 0; start != std::string::npos;)
        {
            const std::string part = item.substr(start);
            // An item shown whole shows its parts too.
            const std::string shownPart = start == 0 ? shownItems[i]
                                          : shownItems[i] == item
                                              ? part
                                              : net::maskArgumentSecrets(net::kGatewayProgram, part);
            const std::string quoted = "'" + part + "'";
            const std::string shown = "'" + shownPart + "'";
            for (std::string::size_type at = part.empty() ? std::string::npos : text.find(quoted);
                 at != std::string::npos; at = text.find(quoted, at + shown.size()))
                text.replace(at, quoted.size(), shown);
            const std::string::size_type equals = item.find('=', start);
            start = equals == std::string::npos ? equals : equals + 1;
        }
    }
    return text;
}

// The options library refuses "--logfile=" without saying how an empty value is given, which is
// how the console is chosen for the log.
std::string emptyValueHint(const std::exception& failure)
{
    const auto* syntax = dynamic_cast<const po::invalid_command_line_syntax*>(&failure);
    if (!syntax || syntax->kind() != po::invalid_command_line_syntax::empty_adjacent_parameter)
        return std::string();
    return ": an empty value is given after a space, " + syntax->get_option_name() + " \"\"";
}

std::vector<std::string> argumentsOf(int argc, const char* const* argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

// Writes each warning on err at once, and keeps it in the settings for the log.
class Warnings
{
public:
    Warnings(std::ostream& err, std::vector<std::string>& kept) : m_err(err), m_kept(kept) {}

    void operator()(const std::string& text) const
    {
        m_err << "warning: " << text << '\n';
        m_kept.push_back(text);
    }

private:
    std::ostream& m_err;
    std::vector<std::string>& m_kept;
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream file(text);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// A "#" in a value starts a comment, so the value ends before it: one warning per line where that
// looks unmeant, the "#" written against the value ("PrivatePassword=ab#cd") rather than after a
// blank ("logfile= # to the console"). Names the key, never the value.
void warnOfCutValues(const std::string& path, const std::vector<std::string>& lines, const Warnings& warn)
{
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const std::string& line = lines[i];
        const std::string::size_type first = line.find_first_not_of(" \t");
        const std::string::size_type equals = line.find('=');
        if (first == std::string::npos || line[first] == '#' || equals == std::string::npos)
            continue;
        const std::string::size_type hash = line.find('#', equals + 1);
        if (hash == std::string::npos || line[hash - 1] == ' ' || line[hash - 1] == '\t')
            continue;
        std::string key = line.substr(first, equals - first);
        key.erase(key.find_last_not_of(" \t") + 1);
        warn("line " + std::to_string(i + 1) + " of '" + path + "': the value of '" + key +
             "' ends before its '#', which starts a comment in a configuration file (a value cannot hold '#')");
    }
}

// "" when something other than a folder is at path, else why there is no file to read.
std::string missingReason(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::string("file not found (") + std::strerror(errno) + ")";
    return S_ISDIR(status.st_mode) ? "it is a folder, not a file" : "";
}

// Why the configuration file at path cannot be used ("" when its options were stored under those
// of the command line), with any line of it that the reason quotes masked. A stored file's values
// cut short by a "#" are warnings.
std::string configFileRefusal(const std::string& path, const po::options_description& groups, po::variables_map& values,
                              const Warnings& warn)
{
    const std::string missing = missingReason(path);
    if (!missing.empty())
        return missing;
    std::string text;
    try
    {
        text = ConfigFileText::read(path);
        std::set<std::string> keys;
        for (const auto& option : groups.options())
            keys.insert(option->long_name());
        const std::string unread = ConfigFileText::unreadLine(text, keys);
        if (!unread.empty())
            return unread;
        std::istringstream file(text);
        po::store(po::parse_config_file(file, groups), values);
        po::notify(values);
    }
    catch (const std::exception& failure)
    {
        return maskShown(failure.what(), linesOf(text));
    }
    warnOfCutValues(path, linesOf(text), warn);
    return std::string();
}

// The configuration file that was read, or "" (a given file that is missing keeps its path).
// refusal becomes why a file named with "config" could not be used; a file at the default path
// that exists but cannot be used is one warning.
std::string readConfigFile(const po::variables_map& commandLine, const std::string& defaultConfigFile,
                           const po::options_description& groups, po::variables_map& values, const Warnings& warn,
                           std::string& refusal)
{
    if (!commandLine.count("config"))
    {
        if (defaultConfigFile.empty() || !missingReason(defaultConfigFile).empty())
            return std::string();
        const std::string reason = configFileRefusal(defaultConfigFile, groups, values, warn);
        if (reason.empty())
            return defaultConfigFile;
        warn("while reading config from default path '" + defaultConfigFile + "': " + reason +
             "; the gateway runs without it");
        return std::string();
    }
    const std::string path = commandLine["config"].as<std::string>();
    refusal = configFileRefusal(path, groups, values, warn);
    return refusal.empty() ? path : std::string();
}

// Whether text is one of the words the configuration file takes for a switch; on sets the value.
// An empty value means on, as a bare "--verbose" does.
bool readSwitch(std::string text, bool& on)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.empty() || text == "true" || text == "yes" || text == "on" || text == "1")
        on = true;
    else if (text == "false" || text == "no" || text == "off" || text == "0")
        on = false;
    else
        return false;
    return true;
}

bool isPortNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos &&
           std::stoul(text) <= 65535;
}

// Whether text is a decimal number from least to most (a sign allowed, nothing else); number then
// becomes it.
bool readNumber(const std::string& text, int least, int most, int& number)
{
    const std::string::size_type digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() == digits || text.size() > digits + 9 ||
        text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    const int read = std::stoi(text);
    if (read < least || read > most)
        return false;
    number = read;
    return true;
}

// A listen URI as written. The user info runs to the last "@" of the text, as the masking of
// passwords takes it; the URI parser ends the host part at the first "/" or "?" and the user info
// at its first "@" instead. A "/", "?" or "@" in the user info makes the two disagree: the parser
// would listen on a host or port made of a password's pieces, so such a URI is refused without
// showing any of it. Where they agree, host and port are the parser's.
struct WrittenListenUri
{
    std::string scheme;
    std::string userInfo; // to the last "@"
    std::string host;
    std::string port; // the text after the host's ":", "" without one
    bool hasFragment = false;

    explicit WrittenListenUri(const std::string& uri)
    {
        const std::string::size_type schemeEnd = uri.find("://");
        if (schemeEnd == std::string::npos)
            return;
        scheme = uri.substr(0, schemeEnd);
        std::string::size_type start = schemeEnd + 3;
        const std::string::size_type at = uri.rfind('@');
        if (at != std::string::npos && at >= start)
        {
            userInfo = uri.substr(start, at - start);
            start = at + 1;
        }
        hasFragment = uri.find('#', start) != std::string::npos;
        const std::string::size_type end = uri.find_first_of("/?", start);
        const std::string hostPart = uri.substr(start, end == std::string::npos ? end : end - start);
        const std::string::size_type open = hostPart.find('[');
        const std::string::size_type close = hostPart.find(']');
        const std::string::size_type colon = open != std::string::npos && close != std::string::npos && open < close
                                                 ? hostPart.find(':', close)
                                                 : hostPart.find(':');
        host = hostPart.substr(0, colon);
        if (colon != std::string::npos)
            port = hostPart.substr(colon + 1);
    }

    bool userInfoCutsIt() const { return userInfo.find_first_of("/?@") != std::string::npos; }
    // An IPv6 address without its brackets: its colons cannot be told from the port's.
    bool hasBareIPv6Host() const { return host.find('[') == std::string::npos && port.find(':') != std::string::npos; }
};

bool isIPv6Address(const std::string& text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// How a listen URI whose IPv6 host lacks its brackets is written: the guess where only one reading
// is an address ("tcp://::1:7321/" -> "tcp://[::1]:7321/"), else the form.
std::string bracketedForm(const std::string& uri, const WrittenListenUri& written)
{
    const std::string hostPart = written.host + ":" + written.port;
    const std::string::size_type lastColon = hostPart.rfind(':');
    const std::string head = hostPart.substr(0, lastColon), tail = hostPart.substr(lastColon + 1);
    const std::string::size_type userInfoEnd = uri.rfind('@');
    const std::string::size_type at =
        uri.find(hostPart, userInfoEnd == std::string::npos ? uri.find("://") + 3 : userInfoEnd + 1);
    if (isIPv6Address(hostPart) || !isIPv6Address(head) || !isPortNumber(tail) || at == std::string::npos)
        return written.scheme + "://[address]:port/";
    return uri.substr(0, at) + "[" + head + "]:" + tail + uri.substr(at + hostPart.size());
}

// Whether the channel options give this side a certificate: a "CertificateFile" or "PKCS12File"
// with a value.
bool namesCertificate(const std::string& options)
{
    return !GatewayCommandLine::listenOption(options, "CertificateFile").empty() ||
           !GatewayCommandLine::listenOption(options, "PKCS12File").empty();
}

// A listen URI for an error line: its password masked, and nothing after a "#".
std::string shownListenUri(const std::string& uri)
{
    const WrittenListenUri written(uri);
    if (written.userInfoCutsIt())
        return written.scheme + "://***@" + uri.substr(uri.rfind('@') + 1);
    std::string shown = net::maskUriSecrets(uri);
    const std::string::size_type fragment =
        shown.find('#', shown.rfind('@') == std::string::npos ? 0 : shown.rfind('@'));
    if (fragment != std::string::npos)
        shown.replace(fragment, std::string::npos, "#***");
    return shown;
}

// Why a listen URI cannot be served as the operator means it, or "".
std::string refusedListenUri(const std::string& uri, const std::string& options)
{
    const std::string shown = "listen uri '" + shownListenUri(uri) + "'";
    const WrittenListenUri written(uri);
    if (written.userInfoCutsIt())
        return shown + ": its user info holds a '/', '?' or '@', which ends the host part early";
    if (written.hasFragment)
        return shown + ": a listen uri takes no '#'";
    if (written.hasBareIPv6Host())
        return shown + ": an IPv6 address is written in brackets, the port after them: '" +
               shownListenUri(bracketedForm(uri, written)) + "'";
    if (!written.port.empty() && !isPortNumber(written.port))
        return shown + ": the port '" + written.port + "' is not a number from 0 to 65535";
    const std::string scheme = written.scheme;
    if ((scheme == "ssl" || scheme == "https" || scheme == "wss") && !namesCertificate(options))
        return shown + " needs a certificate: the listen options name no CertificateFile and no PKCS12File";
    return std::string();
}

// Why two listen URIs cannot both listen, or "": the same host and the same port (not one the
// system picks), as written.
std::string clashingListenUris(const std::string& first, const std::string& second)
{
    const WrittenListenUri a(first), b(second);
    if (a.port.empty() || b.port.empty() || std::stoul(a.port) == 0 || std::stoul(a.port) != std::stoul(b.port) ||
        a.host != b.host)
        return std::string();
    if (first == second)
        return "listen uri '" + shownListenUri(first) + "' is given twice";
    return "listen uri '" + shownListenUri(second) + "' names the address and port of listen uri '" +
           shownListenUri(first) + "'";
}

// Each key of the listen options that no listener reads (a misspelt key does nothing at all) is
// one warning, with the key it is a slip of where there is one. An item right after a secret's
// value may be that value's rest (a pass phrase cannot hold ';'): it is not named, and one warning
// says so for the run of such items.
void warnOfUnreadListenOptions(const GatewaySettings& settings, const Warnings& warn)
{
    std::vector<std::string> uris = settings.listenUris;
    if (uris.empty())
    {
        const Common::SmartPtr<zerbsvc::IConfig> defaults(zerbsvc::IMainService::createDefaultConfig());
        uris = defaults->getListenUris();
    }
    bool afterHidden = false;
    std::string previousKey;
    for (const net::ShownOptionItem& item : net::showOptionItems(settings.listenOptions.c_str()))
    {
        if (item.hidden)
        {
            if (!afterHidden)
                warn("the listen options hold an item that no listener of this gateway reads right after the value "
                     "of '" +
                     Common::Redaction::escapeForLog(previousKey) +
                     "'; as it may be the rest of that value, it is not shown: a value cannot hold ';'");
            afterHidden = true;
            continue;
        }
        afterHidden = false;
        previousKey = item.key;
        bool read = item.key.empty(); // an empty item says nothing
        for (const std::string& uri : uris)
            read = read || net::isListenOptionKey(uri.substr(0, uri.find("://")), item.key);
        if (!read)
            warn("the listen options hold the key '" + Common::Redaction::escapeForLog(item.key) +
                 "', which no listener of this gateway reads: it has no effect (keys are written exactly, letter "
                 "case included" +
                 (item.meant.empty() ? std::string() : "; did you mean '" + item.meant + "'?") + ")");
    }
}

} // namespace

int GatewayCommandLine::read(int argc, const char* const* argv, const std::string& defaultConfigFile,
                             GatewaySettings& settings, std::ostream& out, std::ostream& err)
{
    const OptionGroups groups;
    po::variables_map values;
    try
    {
        const po::parsed_options parsed = po::command_line_parser(argc, argv).options(groups.all).run();
        // The options library passes over an argument that is no option; the operator meant something.
        for (const po::option& option : parsed.options)
        {
            if (option.position_key >= 0)
                throw std::runtime_error("the argument '" + option.value.front() +
                                         "' is no option (options start with '-' or '--')");
        }
        po::store(parsed, values);
        po::notify(values);
    }
    catch (const std::exception& failure)
    {
        err << "error: " << maskShown(failure.what(), argumentsOf(argc, argv)) << emptyValueHint(failure) << '\n';
        out << groups.all << '\n';
        return 1;
    }
    catch (...)
    {
        err << "error: internal error\n";
        out << groups.all << '\n';
        return 1;
    }
    if (values.count("help"))
    {
        out << groups.all << '\n';
        return 0;
    }
    if (values.count("version"))
    {
        printVersion(out);
        return 0;
    }

    const po::variables_map commandLine = values;
    const Warnings warn(err, settings.warnings);
    std::string refusal;
    const std::string configFile =
        readConfigFile(commandLine, defaultConfigFile, groups.fromFile, values, warn, refusal);
    if (!refusal.empty())
    {
        // A gateway on its defaults is not the one the operator asked for.
        err << "error: while reading config from '" << commandLine["config"].as<std::string>() << "': " << refusal
            << '\n';
        return 1;
    }
    settings.configFile = configFile;

    if (values.count("rule-folder"))
    {
        settings.hasRuleFolder = true;
        settings.ruleFolder = replaceConfigFileLocation(values["rule-folder"].as<std::string>(), configFile);
    }
    if (values.count("listen-uri"))
        settings.listenUris = values["listen-uri"].as<std::vector<std::string>>();
    if (values.count("listen-options"))
        settings.listenOptions = values["listen-options"].as<std::string>();
    if (values.count("verbose") && !readSwitch(values["verbose"].as<std::string>(), settings.verbose))
    {
        err << "error: the option 'verbose' takes true or false (yes or no, on or off, 1 or 0), not '"
            << values["verbose"].as<std::string>() << "'\n";
        return 1;
    }
    // The logger configuration replaces the log file, so one of the two would be ignored: both given
    // in one place is an error, and a value of the command line wins over the file's, as for every
    // other key.
    const auto logOption = [&](const char* key) {
        return values.count(key) ? replaceConfigFileLocation(values[key].as<std::string>(), configFile) : std::string();
    };
    const bool logFileGiven =
        commandLine.count("logfile") || (values.count("logfile") && !commandLine.count("logconfig"));
    const bool logConfigGiven =
        commandLine.count("logconfig") || (values.count("logconfig") && !commandLine.count("logfile"));
    if (logFileGiven && logConfigGiven)
    {
        err << "error: " << (commandLine.count("logfile") ? "" : "while reading config from '" + configFile + "': ")
            << "the log file '" << logOption("logfile") << "' and the logger configuration file '"
            << logOption("logconfig") << "' are both given, and the logger configuration replaces the log file: give "
            << "one of them (--logfile, --logconfig)\n";
        return 1;
    }
    if (logFileGiven)
        settings.logFile = logOption("logfile");
    if (logConfigGiven)
    {
        settings.logConfig = logOption("logconfig");
        settings.logFile.clear();
    }
    if (values.count("imagefolder"))
        settings.imageFolder = values["imagefolder"].as<std::string>();
    if (!settings.imageFolder.empty() && (settings.imageFolder.back() == '/' || settings.imageFolder.back() == '\\'))
        settings.imageFolder.pop_back();
    settings.pidFile = values["pidfile"].as<std::string>();
    // Read here rather than by the options library, whose refusal of a word or a number beyond int
    // would not name the range.
    const std::string starts = values["max-starts-per-address"].as<std::string>();
    if (!readNumber(starts, 1, kMostStartsPerAddress, settings.maxStartsPerAddress))
    {
        err << "error: the option '--max-starts-per-address' must be a number from 1 to " << kMostStartsPerAddress
            << ", not '" << starts << "'\n";
        return 1;
    }
    const std::string prefix = values["ipv6-prefix-length"].as<std::string>();
    if (!readNumber(prefix, 1, 128, settings.ipv6PrefixLength))
    {
        err << "error: the option '--ipv6-prefix-length' must be a number from 1 to 128, not '" << prefix << "'\n";
        return 1;
    }
    if (values.count("max-starts"))
    {
        const std::string most = values["max-starts"].as<std::string>();
        if (!readNumber(most, 1, kMostStarts, settings.maxStarts))
        {
            err << "error: the option '--max-starts' must be a number from 1 to " << kMostStarts << ", not '" << most
                << "'\n";
            return 1;
        }
    }
    settings.daemon = values.count("daemon") && !values.count("console");
    // Before the checks, whose refusal they may explain (a certificate under a misspelt key).
    warnOfUnreadListenOptions(settings, warn);
    for (const std::string& uri : settings.listenUris)
    {
        const std::string refused = refusedListenUri(uri, settings.listenOptions);
        if (!refused.empty())
        {
            err << "error: " << refused << '\n';
            return 1;
        }
    }
    // Two listeners on one port would fail the start as a port in use, which it is not.
    for (auto second = settings.listenUris.begin(); second != settings.listenUris.end(); ++second)
    {
        for (auto first = settings.listenUris.begin(); first != second; ++first)
        {
            const std::string clash = clashingListenUris(*first, *second);
            if (!clash.empty())
            {
                err << "error: " << clash << '\n';
                return 1;
            }
        }
    }
    return -1;
}

std::string GatewayCommandLine::listenOption(const std::string& options, const std::string& key)
{
    std::string value;
    std::istringstream items(options);
    for (std::string item; std::getline(items, item, ';');)
    {
        const std::string::size_type equals = item.find('=');
        if (item.compare(0, equals, key) == 0)
            value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
    }
    return value;
}

bool GatewayCommandLine::leavesPortToSystem(const std::string& uri)
{
    const WrittenListenUri written(uri);
    return written.port.empty() || (isPortNumber(written.port) && std::stoul(written.port) == 0);
}

std::string GatewayCommandLine::replaceConfigFileLocation(const std::string& value, const std::string& configFile)
{
    const std::string placeholder(configFolderPlaceholder);
    const std::string::size_type at = value.find(placeholder);
    if (at == std::string::npos)
        return value;
    return configFolder(configFile) + value.substr(at + placeholder.size());
}

std::string GatewayCommandLine::configFolder(const std::string& configFile)
{
    namespace fs = boost::filesystem;
    if (configFile.empty())
        return std::string();
    // The working folder of this start: a gateway started as a daemon keeps it.
    boost::system::error_code error;
    const fs::path working = fs::current_path(error);
    const fs::path written(configFile);
    const fs::path absolute = error || written.is_absolute() ? written : working / written;
    // "./gw.cfg" names the folder itself; ".." stays, as it may follow a symbolic link.
    fs::path cleaned;
    for (const fs::path& element : absolute)
    {
        if (element != ".")
            cleaned /= element;
    }
    return cleaned.parent_path().string();
}

} // namespace velmosdk
