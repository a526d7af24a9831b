#include "velmosdk/TextLogger.h"

#include "velmosdk/GuardedAppender.h"
#include "velmosdk/LogRollingPolicy.h"

#include "Common/Redaction.h"
#include "Common/RegularFile.h"
#include "runkel/OtherFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/config/propertysetter.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/loglog.h>
#include <log4cxx/helpers/optionconverter.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/properties.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/fixedwindowrollingpolicy.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/rollingpolicybase.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>
#include <log4cxx/xml/domconfigurator.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmosdk {

namespace {

// Why a readable file configured no log: asked of a parser of our own only once the log library
// has set up none, so that it never refuses a file that the library reads.
std::string whyNotConfigured(const std::string& logConfig)
{
    boost::property_tree::ptree document;
    try
    {
        boost::property_tree::read_xml(logConfig, document);
    }
    catch (const boost::property_tree::xml_parser_error& failure)
    {
        return "is no XML: line " + std::to_string(failure.line()) + ": " + failure.message();
    }
    for (const auto& element : document)
    {
        // Comments and declarations are kept under names in angle brackets.
        if (element.first.empty() || element.first[0] == '<')
            continue;
        if (element.first != "log4j:configuration" && element.first != "configuration")
            return "is no log4cxx configuration: its root element is '" +
                   Common::Redaction::escapeForLog(element.first) + "', not 'log4j:configuration'";
        break;
    }
    return "configures no appender that the log library could set up: the gateway would log nothing";
}

// The library's own lines stay off standard error while this lives: it would say why on lines of
// its own, and go on with no log at all, which a daemon would then say nowhere.
class QuietLogLibrary
{
public:
    QuietLogLibrary() { log4cxx::helpers::LogLog::setQuietMode(true); }
    ~QuietLogLibrary() { log4cxx::helpers::LogLog::setQuietMode(false); }
    QuietLogLibrary(const QuietLogLibrary&) = delete;
    QuietLogLibrary& operator=(const QuietLogLibrary&) = delete;
};

// Every appender set up, each once: those of every logger, and those an appender passes lines on to
// (an AsyncAppender's).
std::vector<log4cxx::AppenderPtr> allAppenders()
{
    std::vector<log4cxx::AppenderPtr> found;
    std::function<void(const log4cxx::AppenderList&)> add = [&](const log4cxx::AppenderList& appenders) {
        for (const log4cxx::AppenderPtr& listed : appenders)
        {
            // A guard stands for the appender it guards.
            const auto guard = log4cxx::cast<GuardedAppender>(listed);
            const log4cxx::AppenderPtr appender = guard ? guard->guarded() : listed;
            if (std::find(found.begin(), found.end(), appender) != found.end())
                continue;
            found.push_back(appender);
            if (const auto attachable = log4cxx::cast<log4cxx::spi::AppenderAttachable>(appender))
                add(attachable->getAllAppenders());
        }
    };
    add(log4cxx::Logger::getRootLogger()->getAllAppenders());
    for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers())
        add(logger->getAllAppenders());
    return found;
}

// A value of the configuration as the log library's reader takes it: its variables ("${HOME}")
// replaced, and left as written where they cannot be.
std::string substituted(const std::string& value)
{
    log4cxx::helpers::Properties none;
    try
    {
        return log4cxx::helpers::OptionConverter::substVars(value, none);
    }
    catch (const std::exception&)
    {
        return value;
    }
}

// An element's name without its namespace prefix, as the log library's parser gives it.
std::string localName(const std::string& name)
{
    const std::string::size_type colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string attribute(const boost::property_tree::ptree& element, const char* name)
{
    return element.get<std::string>(std::string("<xmlattr>.") + name, std::string());
}

// Gathers the appender elements, in document order, and the names that "appender-ref" elements use.
void gatherAppenders(const boost::property_tree::ptree& element,
                     std::vector<const boost::property_tree::ptree*>& appenders, std::set<std::string>& used)
{
    for (const auto& child : element)
    {
        if (child.first.empty() || child.first[0] == '<')
            continue;
        const std::string name = localName(child.first);
        if (name == "appender")
            appenders.push_back(&child.second);
        else if (name == "appender-ref")
            used.insert(substituted(attribute(child.second, "ref")));
        gatherAppenders(child.second, appenders, used);
    }
}

// The file appenders that the log library will set up once it reads logConfig: each appender a
// logger uses (the first of its name, as the library looks them up), of a file appender's class,
// with its parameters and its rolling policy as the configuration sets them. Made by the library's
// own classes, which open nothing until activated, from the XML our parser reads; none when it
// cannot read it or it is no log4cxx configuration, which the library then refuses.
std::vector<log4cxx::FileAppenderPtr> fileAppendersNamedIn(const std::string& logConfig)
{
    boost::property_tree::ptree document;
    try
    {
        boost::property_tree::read_xml(logConfig, document);
    }
    catch (const boost::property_tree::xml_parser_error&)
    {
        return {};
    }
    std::vector<const boost::property_tree::ptree*> elements;
    std::set<std::string> used;
    for (const auto& root : document)
    {
        if (localName(root.first) == "configuration")
            gatherAppenders(root.second, elements, used);
    }
    std::vector<log4cxx::FileAppenderPtr> appenders;
    std::set<std::string> seen;
    log4cxx::helpers::Pool pool;
    const auto instantiated = [](const boost::property_tree::ptree& element, const log4cxx::helpers::Class& kind) {
        return log4cxx::helpers::OptionConverter::instantiateByClassName(substituted(attribute(element, "class")), kind,
                                                                         nullptr);
    };
    const auto setParameters = [&pool](const boost::property_tree::ptree& element,
                                       const log4cxx::helpers::ObjectPtr& object) {
        log4cxx::config::PropertySetter setter(object);
        for (const auto& child : element)
        {
            if (localName(child.first) == "param")
                setter.setProperty(substituted(attribute(child.second, "name")),
                                   log4cxx::helpers::OptionConverter::convertSpecialChars(
                                       substituted(attribute(child.second, "value"))),
                                   pool);
        }
    };
    for (const boost::property_tree::ptree* element : elements)
    {
        const std::string name = substituted(attribute(*element, "name"));
        if (!used.count(name) || !seen.insert(name).second)
            continue;
        const auto appender =
            log4cxx::cast<log4cxx::FileAppender>(instantiated(*element, log4cxx::Appender::getStaticClass()));
        if (!appender)
            continue;
        appender->setName(name);
        setParameters(*element, appender);
        const auto rolling = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(appender);
        for (const auto& child : *element)
        {
            if (!rolling || localName(child.first) != "rollingPolicy")
                continue;
            const auto policy = log4cxx::cast<log4cxx::rolling::RollingPolicy>(
                instantiated(child.second, log4cxx::rolling::RollingPolicy::getStaticClass()));
            if (policy)
            {
                setParameters(child.second, policy);
                rolling->setRollingPolicy(policy);
            }
        }
        appenders.push_back(appender);
    }
    return appenders;
}

// The names appender writes, the one it opens first ahead: its file (or, given none, the first
// name of its pattern, as the library opens it) and every name its rolling reaches. shownAppender
// names it in errors. Throws std::runtime_error when it rolls by a pattern the gateway cannot
// follow, or a plain file appender has no file.
std::vector<std::string> namesWrittenBy(const log4cxx::FileAppenderPtr& appender, const std::string& shownAppender)
{
    std::vector<std::string> names;
    if (!appender->getFile().empty())
        names.push_back(appender->getFile());
    const auto rolling = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(appender);
    if (!rolling)
    {
        if (names.empty())
            throw std::runtime_error(shownAppender +
                                     " no file to write (its parameter 'File'): the gateway would not log there");
        return names;
    }
    const log4cxx::rolling::RollingPolicyPtr policy = rolling->getRollingPolicy();
    auto window = log4cxx::cast<log4cxx::rolling::FixedWindowRollingPolicy>(policy);
    if (!policy)
    {
        // What the library rolls by when the configuration gives no policy.
        window = std::make_shared<log4cxx::rolling::FixedWindowRollingPolicy>();
        window->setFileNamePattern(appender->getFile() + LOG4CXX_STR(".%i"));
    }
    const std::vector<std::string> rolled =
        window ? LogRollingPolicy::namesReached(*window) : std::vector<std::string>();
    if (rolled.empty())
    {
        // The library's cast map of this base names no entry for the base itself.
        const auto patterned = std::dynamic_pointer_cast<log4cxx::rolling::RollingPolicyBase>(policy);
        throw std::runtime_error(
            shownAppender + " the rolling pattern '" +
            Common::Redaction::escapeForLog(patterned ? patterned->getFileNamePattern() : std::string()) +
            "', which has no index ('%i'): the gateway cannot tell which files the log would "
            "write, so it checks none; give a fixed window's pattern with '%i'");
    }
    names.insert(names.end(), rolled.begin(), rolled.end());
    return names;
}

// The descriptors open in this process now.
std::set<int> openDescriptors()
{
    std::set<int> open;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc/self/fd"), &::closedir);
    if (!listing)
        return open;
    while (const dirent* entry = ::readdir(listing.get()))
    {
        if (entry->d_name[0] != '.')
            open.insert(std::atoi(entry->d_name));
    }
    open.erase(::dirfd(listing.get()));
    return open;
}

// Why no log file can be made or opened at path, or "" once it is there, made with mode 0640 when
// it was missing (then made is set); opened is what was opened.
std::string openedLogFile(const std::string& path, struct stat& opened, bool& made)
{
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0640);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), flags);
    if (fd < 0)
    {
        const int error = errno;
        const boost::filesystem::path folder = boost::filesystem::path(path).parent_path();
        struct stat status;
        if (error == ENOENT && ::stat(folder.empty() ? "." : folder.c_str(), &status) != 0 && errno == ENOENT)
            return "its folder '" + folder.string() + "' does not exist (the gateway makes no folder)";
        if (error == ELOOP)
            return "it is a symbolic link";
        // A FIFO without a reader refuses the open with a text that names no FIFO, a folder with
        // one that names no folder.
        const std::string problem = Common::RegularFile::problemAt(path.c_str());
        return !problem.empty() ? problem : std::string(std::strerror(error));
    }
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(fd);
    return regular ? std::string() : "not a regular file";
}

// The log files of one start. Every name the log may write is checked before any file is made;
// then those the log opens at start are made (0640) where missing. What the start made is removed
// again, while still empty, unless the start is kept: a refused start leaves no file behind.
class StartLogFiles
{
public:
    explicit StartLogFiles(const TextLogger::FileCheck& check) : m_check(check) {}
    ~StartLogFiles()
    {
        for (const std::string& path : m_made)
        {
            struct stat status;
            if (!m_kept && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0)
                ::unlink(path.c_str());
        }
    }
    StartLogFiles(const StartLogFiles&) = delete;
    StartLogFiles& operator=(const StartLogFiles&) = delete;

    // Checks the names appender writes (namesWrittenBy), each once; returns the one it opens first.
    // shown names a file in errors: "log file '<path>'" and what follows.
    std::string check(const log4cxx::FileAppenderPtr& appender, const std::string& shownAppender,
                      const std::function<std::string(const std::string&)>& shown)
    {
        const std::vector<std::string> names = namesWrittenBy(appender, shownAppender);
        for (size_t i = 0; i < names.size(); ++i)
        {
            if (!m_checked.insert(names[i]).second)
                continue;
            const std::string refusal = m_check(names[i]);
            if (!refusal.empty())
                throw std::runtime_error("the " + std::string(i == 0 ? "" : "rolled ") + shown(names[i]) + " " +
                                         refusal);
        }
        return names.front();
    }

    // Makes or opens a checked file that the log opens at start; shown names it in errors.
    void open(const std::string& path, const std::string& shown)
    {
        struct stat opened;
        bool made = false;
        const std::string failure = openedLogFile(path, opened, made);
        if (made)
            m_made.push_back(path);
        if (!failure.empty())
            throw std::runtime_error("cannot open " + shown + ": " + failure);
        m_opened.push_back(opened);
    }

    // The log library opens each file again by its name: a link planted there since it was
    // checked would lead it elsewhere. Throws when a descriptor opened since before is a regular
    // file other than those opened here.
    void checkOpenedSince(const std::set<int>& before) const
    {
        for (const int fd : openDescriptors())
        {
            struct stat status;
            if (before.count(fd) || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
                continue;
            if (std::none_of(m_opened.begin(), m_opened.end(),
                             [&](const struct stat& opened) { return runkel::isSameFile(opened, status); }))
            {
                boost::system::error_code unused;
                const std::string path =
                    boost::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unused).string();
                throw std::runtime_error("the log library opened '" + path +
                                         "', which is not the log file that was checked (a link was put in its "
                                         "place meanwhile): the gateway does not log there");
            }
        }
    }

    void keep() { m_kept = true; }

private:
    const TextLogger::FileCheck& m_check;
    std::set<std::string> m_checked;
    std::vector<struct stat> m_opened;
    std::vector<std::string> m_made;
    bool m_kept = false;
};

// Configures log4cxx from the XML file logConfig (TextLogger::setUp), its files checked and made
// by files.
void configureFrom(const std::string& logConfig, StartLogFiles& files)
{
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; a folder opens as well.
    const int fd = ::open(logConfig.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    const std::string problem = Common::RegularFile::problemAt(logConfig.c_str());
    if (fd >= 0)
        ::close(fd);
    if (fd < 0 || !problem.empty())
        throw std::runtime_error("cannot read the logger configuration file '" + logConfig +
                                 "': " + (!problem.empty() ? problem : std::string(std::strerror(error))));
    const QuietLogLibrary quiet;
    const auto shown = [&](const std::string& file) {
        return "log file '" + file + "' of the logger configuration file '" + logConfig + "'";
    };
    const auto shownAppender = [&](const log4cxx::AppenderPtr& appender) {
        return "the logger configuration file '" + logConfig + "' gives the appender '" +
               Common::Redaction::escapeForLog(appender->getName()) + "'";
    };
    // Every name checked before any file is made.
    const std::vector<log4cxx::FileAppenderPtr> named = fileAppendersNamedIn(logConfig);
    std::vector<std::string> opened;
    for (const log4cxx::FileAppenderPtr& appender : named)
        opened.push_back(files.check(appender, shownAppender(appender), shown));
    for (const std::string& file : opened)
        files.open(file, shown(file));
    const std::set<int> before = openDescriptors();
    const log4cxx::spi::ConfigurationStatus status = log4cxx::xml::DOMConfigurator::configure(logConfig);
    const std::vector<log4cxx::AppenderPtr> appenders = allAppenders();
    if (status != log4cxx::spi::ConfigurationStatus::Configured || appenders.empty())
        throw std::runtime_error("the logger configuration file '" + logConfig + "' " + whyNotConfigured(logConfig));
    files.checkOpenedSince(before);
    log4cxx::helpers::Pool pool;
    for (const log4cxx::AppenderPtr& appender : appenders)
    {
        const auto fileAppender = log4cxx::cast<log4cxx::FileAppender>(appender);
        if (!fileAppender)
            continue;
        // What the library set up is what rolls: its names too, should it differ from our reading.
        files.check(fileAppender, shownAppender(appender), shown);
        const auto rolling = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(appender);
        const auto window =
            rolling ? log4cxx::cast<log4cxx::rolling::FixedWindowRollingPolicy>(rolling->getRollingPolicy()) : nullptr;
        if (!window || log4cxx::cast<LogRollingPolicy>(window))
            continue;
        const auto read = std::find_if(named.begin(), named.end(), [&](const log4cxx::FileAppenderPtr& candidate) {
            return candidate->getName() == appender->getName();
        });
        const bool fileGiven = read == named.end() || !(*read)->getFile().empty();
        rolling->setRollingPolicy(LogRollingPolicy::replacing(*window, fileGiven ? rolling->getFile() : std::string(),
                                                              rolling->getAppend(), pool));
    }
}

// The root logger at ALL (verbose) or INFO, writing to a rolling logFile, or to the console when
// logFile is empty (TextLogger::setUp), its files checked and made by files.
void setUpDefault(bool verbose, const std::string& logFile, StartLogFiles& files)
{
    log4cxx::BasicConfigurator::configure();
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->removeAllAppenders();
    root->setLevel(verbose ? log4cxx::Level::getAll() : log4cxx::Level::getInfo());

    log4cxx::helpers::Pool pool;
    if (logFile.empty())
    {
        const auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d{HH:mm:ss,SSS} %m%n"));
        root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(layout));
        return;
    }
    const auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
    appender->setLayout(
        std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d{yyyy-MM-dd HH:mm:ss,SSS} %t [%p] {%c} %m%n")));
    appender->setFile(logFile);
    appender->setAppend(true);
    // At 10 MB the file becomes "<file>.1", replacing the one before.
    const auto rolling = std::make_shared<LogRollingPolicy>();
    rolling->setFileNamePattern(logFile + LOG4CXX_STR(".%i"));
    rolling->setMinIndex(1);
    rolling->setMaxIndex(1);
    rolling->activateOptions(pool);
    const auto trigger = std::make_shared<log4cxx::rolling::SizeBasedTriggeringPolicy>();
    trigger->setMaxFileSize(10 * 1024 * 1024);
    appender->setRollingPolicy(rolling);
    appender->setTriggeringPolicy(trigger);
    const auto shown = [](const std::string& file) { return "log file '" + file + "'"; };
    files.open(files.check(appender, "the log file '" + logFile + "' rolls by", shown), shown(logFile));
    const std::set<int> before = openDescriptors();
    appender->activateOptions(pool);
    files.checkOpenedSince(before);
    root->addAppender(appender);
}

} // namespace

void TextLogger::prepareLogFile(const std::string& path)
{
    struct stat opened;
    bool made = false;
    const std::string failure = openedLogFile(path, opened, made);
    if (!failure.empty())
        throw std::runtime_error("cannot open log file '" + path + "': " + failure);
}

bool TextLogger::writesOnlyToConsole()
{
    for (const log4cxx::AppenderPtr& appender : allAppenders())
    {
        if (!log4cxx::cast<log4cxx::ConsoleAppender>(appender))
            return false;
    }
    return true;
}

void TextLogger::setUp(bool verbose, const std::string& logFile, const std::string& logConfig, const FileCheck& check)
{
    StartLogFiles files(check);
    if (!logConfig.empty())
        configureFrom(logConfig, files);
    else
        setUpDefault(verbose, logFile, files);
    files.keep();
    GuardedAppender::guardAll();
}

} // namespace velmosdk
