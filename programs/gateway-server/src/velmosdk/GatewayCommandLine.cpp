#include "velmosdk/GatewayCommandLine.h"

#include "ProductVersion/Info.h"
#include "net/Redaction.h"

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include <fstream>
#include <ostream>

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
// misspelt option must not put a password on standard error.
std::string maskArguments(std::string text, int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        for (std::string::size_type start = 0; start != std::string::npos;)
        {
            const std::string shown = argument.substr(start);
            const std::string masked = net::maskArgumentSecrets(shown);
            if (!shown.empty() && masked != shown)
                replaceAll(text, shown, masked);
            const std::string::size_type equals = argument.find('=', start);
            start = equals == std::string::npos ? equals : equals + 1;
        }
    }
    return text;
}

bool isReadableFile(const std::string& path)
{
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    return !error && boost::filesystem::exists(status) && !boost::filesystem::is_directory(status);
}

// Stores the file's options under those of the command line; throws what the options library
// or the stream reports.
void storeConfigFile(const std::string& path, const po::options_description& groups, po::variables_map& values)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot open the file");
    po::store(po::parse_config_file(file, groups), values);
    po::notify(values);
}

// The configuration file that was read, or "" (a given file that is missing keeps its path).
std::string readConfigFile(const po::variables_map& commandLine, const std::string& defaultConfigFile,
                           const po::options_description& groups, po::variables_map& values, std::ostream& err)
{
    if (!commandLine.count("config"))
    {
        if (defaultConfigFile.empty() || !isReadableFile(defaultConfigFile))
            return std::string();
        try
        {
            storeConfigFile(defaultConfigFile, groups, values);
            return defaultConfigFile;
        }
        catch (const std::exception& failure)
        {
            err << "error while reading config from default path '" << defaultConfigFile << "':\n"
                << failure.what() << '\n';
            return std::string();
        }
    }
    const std::string path = commandLine["config"].as<std::string>();
    if (!isReadableFile(path))
    {
        err << "error while reading config from '" << path << "': file not found\n";
        return path;
    }
    try
    {
        storeConfigFile(path, groups, values);
        return path;
    }
    catch (const std::exception& failure)
    {
        err << "error while reading config from '" << path << "':\n" << failure.what() << '\n';
        return std::string();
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
        po::store(po::parse_command_line(argc, argv, groups.all), values);
        po::notify(values);
    }
    catch (const std::exception& failure)
    {
        err << "error: " << maskArguments(failure.what(), argc, argv) << '\n';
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
    const std::string configFile = readConfigFile(commandLine, defaultConfigFile, groups.fromFile, values, err);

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
