#include "velmosdk/GatewayCommandLine.h"

#include "ProductVersion/Info.h"
#include "net/Redaction.h"

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace po = boost::program_options;

namespace velmosdk {

namespace {

const char* const configFolderPlaceholder = "${ConfigFolder}";
// Of the 64 host starts in progress at once.
const int kDefaultStartsPerAddress = 16;
const int kMostStartsPerAddress = 64;

struct OptionGroups
{
    po::options_description generic{"Generic options"};
    po::options_description service{"Service Configuration"};
    po::options_description logging{"Logging Configuration"};
    po::options_description all;
    po::options_description fromFile;

    OptionGroups()
    {
        generic.add_options()("version,v", "print version string")("help", "produce help message")(
            "config,c", po::value<std::string>(),
            "config file to use")("daemon,D", "installs the windows service (requires administrator rights)")(
            "console", "run in the current console (doesn't not daemonize), this is the default)");
        service.add_options()("rule-folder,r", po::value<std::string>(), "folder that contains the rules to obey")(
            "listen-uri,l", po::value<std::vector<std::string>>()->composing(),
            "listen uri")("listen-options", po::value<std::string>(),
                          "channel options of every listen uri, such as the certificate and key of ssl and wss")(
            "pidfile,p", po::value<std::string>()->default_value("/tmp/velmosdksrv.pid"),
            "specify the file to write the pid to")(
            "max-starts-per-address", po::value<int>()->default_value(kDefaultStartsPerAddress),
            "how many of the host starts in progress one client address may hold, 1 to 64 (behind a "
            "balancer every client has the balancer's address)");
        logging.add_options()("verbose", "enable verbose logging")("logfile", po::value<std::string>(),
                                                                   "log to the specific file instead of default")(
            "imagefolder", po::value<std::string>(), "folder used to detect VELMO images")(
            "logconfig", po::value<std::string>(), "use the specified config file for initializing the logger");
        all.add(generic).add(service).add(logging);
        fromFile.add(service).add(logging);
    }
};

void printVersion(std::ostream& out)
{
    const ProductVersion::Info& info = ProductVersion::Info::instance();
    out << "VELMO SDK Server " << info.getMajor() << '.' << info.getMinor() << '.' << info.getRelease() << '.'
        << info.getPatch() << " (" << info.getArchitecture() << ", " << info.getBuildConfig() << ")\n"
        << "Build at " << info.getBuildHost() << " on " << info.getBuildDate() << " from git-hash \n"
        << ' ' << info.getHash() << '\n';
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The options library quotes a refused argument, or only its value, in its error text; a
// misspelt option, or a refused line of the configuration file, must not put a password on
// standard error. Each item, and each part of it after an "=", is masked where the text shows it.
std::string maskShown(std::string text, const std::vector<std::string>& items)
{
    for (const std::string& item : items)
    {
        for (std::string::size_type start = 0; start != std::string::npos;)
        {
            const std::string shown = item.substr(start);
            const std::string masked = net::maskArgumentSecrets(shown);
            if (!shown.empty() && masked != shown)
                replaceAll(text, shown, masked);
            const std::string::size_type equals = item.find('=', start);
            start = equals == std::string::npos ? equals : equals + 1;
        }
    }
    return text;
}

std::vector<std::string> argumentsOf(int argc, const char* const* argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// "" when something other than a folder is at path, else why there is no file to read.
std::string missingReason(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::strerror(errno);
    return S_ISDIR(status.st_mode) ? "it is a folder" : "";
}

// Stores the file's options under those of the command line; throws what the options library
// or the stream reports.
void storeConfigFile(const std::string& path, const po::options_description& groups, po::variables_map& values)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error(std::string("cannot open the file: ") + std::strerror(errno));
    po::store(po::parse_config_file(file, groups), values);
    po::notify(values);
}

// The configuration file that was read, or "" (a given file that is missing keeps its path).
// refusal becomes why a file named with "config" could not be used; a file at the default path
// is only warned of.
std::string readConfigFile(const po::variables_map& commandLine, const std::string& defaultConfigFile,
                           const po::options_description& groups, po::variables_map& values, std::ostream& err,
                           std::string& refusal)
{
    if (!commandLine.count("config"))
    {
        if (defaultConfigFile.empty() || !missingReason(defaultConfigFile).empty())
            return std::string();
        try
        {
            storeConfigFile(defaultConfigFile, groups, values);
            return defaultConfigFile;
        }
        catch (const std::exception& failure)
        {
            err << "error while reading config from default path '" << defaultConfigFile << "':\n"
                << maskShown(failure.what(), linesOf(defaultConfigFile)) << '\n';
            return std::string();
        }
    }
    const std::string path = commandLine["config"].as<std::string>();
    const std::string missing = missingReason(path);
    if (!missing.empty())
    {
        err << "error while reading config from '" << path << "': file not found\n";
        refusal = missing;
        return path;
    }
    try
    {
        storeConfigFile(path, groups, values);
        return path;
    }
    catch (const std::exception& failure)
    {
        refusal = maskShown(failure.what(), linesOf(path));
        err << "error while reading config from '" << path << "':\n" << refusal << '\n';
        return std::string();
    }
}

// The port of a listen URI as written: the text after the host's ":" ("" without one), found as
// the URI parser finds it. The parser keeps the low 16 bits of any number, which is right for a
// peer's URI but would listen where the operator never asked.
std::string writtenPort(const std::string& uri)
{
    const std::string::size_type schemeEnd = uri.find("://");
    if (schemeEnd == std::string::npos)
        return std::string();
    const std::string::size_type start = schemeEnd + 3;
    const std::string::size_type end = uri.find_first_of("/?", start);
    std::string host = uri.substr(start, end == std::string::npos ? end : end - start);
    const std::string::size_type at = host.find('@');
    if (at != std::string::npos)
        host.erase(0, at + 1);
    const std::string::size_type open = host.find('[');
    const std::string::size_type close = host.find(']');
    const std::string::size_type colon = open != std::string::npos && close != std::string::npos && open < close
                                             ? host.find(':', close)
                                             : host.find(':');
    return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

bool isPortNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos &&
           std::stoul(text) <= 65535;
}

// Whether the channel options give this side a certificate: a "CertificateFile" or "PKCS12File"
// item with a value (items split at ";", the last of a name counts, as the TLS transports read
// them).
bool namesCertificate(const std::string& options)
{
    std::string certificate, pkcs12;
    std::istringstream items(options);
    for (std::string item; std::getline(items, item, ';');)
    {
        const std::string::size_type equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
        if (name == "CertificateFile")
            certificate = value;
        else if (name == "PKCS12File")
            pkcs12 = value;
    }
    return !certificate.empty() || !pkcs12.empty();
}

// Why a listen URI cannot be served as the operator means it, or "".
std::string refusedListenUri(const std::string& uri, const std::string& options)
{
    const std::string shown = "listen uri '" + net::maskUriSecrets(uri) + "'";
    const std::string port = writtenPort(uri);
    if (!port.empty() && !isPortNumber(port))
        return shown + ": the port '" + port + "' is not a number from 0 to 65535";
    const std::string scheme = uri.substr(0, uri.find("://"));
    if ((scheme == "ssl" || scheme == "https" || scheme == "wss") && !namesCertificate(options))
        return shown + " needs a certificate: the listen options name no CertificateFile and no PKCS12File";
    return std::string();
}

} // namespace

int GatewayCommandLine::read(int argc, const char* const* argv, const std::string& defaultConfigFile,
                             GatewaySettings& settings, std::ostream& out, std::ostream& err)
{
    const OptionGroups groups;
    po::variables_map values;
    try
    {
        po::store(po::parse_command_line(argc, argv, groups.all), values);
        po::notify(values);
    }
    catch (const std::exception& failure)
    {
        err << "error: " << maskShown(failure.what(), argumentsOf(argc, argv)) << '\n';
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
    std::string refusal;
    const std::string configFile =
        readConfigFile(commandLine, defaultConfigFile, groups.fromFile, values, err, refusal);
    if (!refusal.empty())
    {
        // A gateway on its defaults is not the one the operator asked for.
        err << "error: cannot use the configuration file '" << commandLine["config"].as<std::string>()
            << "': " << refusal << '\n';
        return 1;
    }

    if (values.count("rule-folder"))
    {
        settings.hasRuleFolder = true;
        settings.ruleFolder = replaceConfigFileLocation(values["rule-folder"].as<std::string>(), configFile);
    }
    if (values.count("listen-uri"))
        settings.listenUris = values["listen-uri"].as<std::vector<std::string>>();
    if (values.count("listen-options"))
        settings.listenOptions = values["listen-options"].as<std::string>();
    settings.verbose = values.count("verbose") != 0;
    if (values.count("logfile"))
        settings.logFile = replaceConfigFileLocation(values["logfile"].as<std::string>(), configFile);
    if (values.count("logconfig"))
        settings.logConfig = replaceConfigFileLocation(values["logconfig"].as<std::string>(), configFile);
    if (values.count("imagefolder"))
        settings.imageFolder = values["imagefolder"].as<std::string>();
    if (!settings.imageFolder.empty() && (settings.imageFolder.back() == '/' || settings.imageFolder.back() == '\\'))
        settings.imageFolder.pop_back();
    settings.pidFile = values["pidfile"].as<std::string>();
    settings.maxStartsPerAddress = values["max-starts-per-address"].as<int>();
    if (settings.maxStartsPerAddress < 1 || settings.maxStartsPerAddress > kMostStartsPerAddress)
    {
        err << "error: the option '--max-starts-per-address' must be a number from 1 to " << kMostStartsPerAddress
            << ", not " << settings.maxStartsPerAddress << '\n';
        return 1;
    }
    settings.daemon = values.count("daemon") && !values.count("console");
    for (const std::string& uri : settings.listenUris)
    {
        const std::string refused = refusedListenUri(uri, settings.listenOptions);
        if (!refused.empty())
        {
            err << "error: " << refused << '\n';
            return 1;
        }
    }
    return -1;
}

std::string GatewayCommandLine::replaceConfigFileLocation(const std::string& value, const std::string& configFile)
{
    const std::string placeholder(configFolderPlaceholder);
    const std::string::size_type at = value.find(placeholder);
    if (at == std::string::npos)
        return value;
    return boost::filesystem::path(configFile).parent_path().string() + value.substr(at + placeholder.size());
}

} // namespace velmosdk
