#include "velmosdk/TextLogger.h"

#include "velmosdk/LogRollingPolicy.h"

#include "Common/Redaction.h"
#include "Common/RegularFile.h"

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
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>
#include <log4cxx/xml/domconfigurator.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>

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
        for (const log4cxx::AppenderPtr& appender : appenders)
        {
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

// The files the log library's file appenders will open once it reads logConfig: of each appender a
// logger uses (the first of its name, as the library looks them up), of a file appender's class,
// its file as its parameters set it. Read by the library's own classes, which open nothing until
// activated, from the XML our parser reads; none when it cannot read it or it is no log4cxx
// configuration, which the library then refuses.
std::vector<std::string> filesNamedIn(const std::string& logConfig)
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
    std::vector<const boost::property_tree::ptree*> appenders;
    std::set<std::string> used;
    for (const auto& root : document)
    {
        if (localName(root.first) == "configuration")
            gatherAppenders(root.second, appenders, used);
    }
    std::vector<std::string> files;
    std::set<std::string> seen;
    log4cxx::helpers::Pool pool;
    for (const boost::property_tree::ptree* element : appenders)
    {
        const std::string name = attribute(*element, "name");
        if (!used.count(name) || !seen.insert(name).second)
            continue;
        const auto appender =
            log4cxx::cast<log4cxx::FileAppender>(log4cxx::helpers::OptionConverter::instantiateByClassName(
                substituted(attribute(*element, "class")), log4cxx::Appender::getStaticClass(), nullptr));
        if (!appender)
            continue;
        log4cxx::config::PropertySetter setter(appender);
        for (const auto& child : *element)
        {
            if (localName(child.first) == "param")
                setter.setProperty(substituted(attribute(child.second, "name")),
                                   log4cxx::helpers::OptionConverter::convertSpecialChars(
                                       substituted(attribute(child.second, "value"))),
                                   pool);
        }
        if (!appender->getFile().empty())
            files.push_back(appender->getFile());
    }
    return files;
}

// Why no log file can be made or opened at path, or "" once it is there, made with mode 0640 when
// it was missing.
std::string openedLogFile(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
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
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    return regular ? std::string() : "not a regular file";
}

// Checks a log file, named in errors as shown ("log file '<path>'"), and makes it where it may be
// written. Throws std::runtime_error when it is refused or cannot be opened.
void admitLogFile(const std::string& path, const std::string& shown, const TextLogger::FileCheck& check)
{
    const std::string refusal = check(path);
    if (!refusal.empty())
        throw std::runtime_error("the " + shown + " " + refusal);
    const std::string failure = openedLogFile(path);
    if (!failure.empty())
        throw std::runtime_error("cannot open " + shown + ": " + failure);
}

} // namespace

void TextLogger::prepareLogFile(const std::string& path)
{
    const std::string failure = openedLogFile(path);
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

std::string TextLogger::writeFailure(const std::string& logFile, const std::string& logConfig,
                                     const std::exception& failure)
{
    const std::string where = !logConfig.empty() ? "the log that '" + logConfig + "' configures"
                              : logFile.empty()  ? std::string("the log on standard output")
                                                 : "log file '" + logFile + "'";
    // log4cxx says "IO Exception : status code = 28(No space left on device)".
    const std::string text = failure.what();
    const std::string::size_type code = text.find("status code = ");
    const std::string::size_type reason = text.find('(', code);
    const bool known = code != std::string::npos && reason != std::string::npos && text.back() == ')';
    return "cannot write " + where + ": " + (known ? text.substr(reason + 1, text.size() - reason - 2) : text);
}

void TextLogger::configureFrom(const std::string& logConfig, const FileCheck& check)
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
    const std::vector<std::string> named = filesNamedIn(logConfig);
    for (const std::string& file : named)
        admitLogFile(file, shown(file), check);
    const log4cxx::spi::ConfigurationStatus status = log4cxx::xml::DOMConfigurator::configure(logConfig);
    const std::vector<log4cxx::AppenderPtr> appenders = allAppenders();
    if (status != log4cxx::spi::ConfigurationStatus::Configured || appenders.empty())
        throw std::runtime_error("the logger configuration file '" + logConfig + "' " + whyNotConfigured(logConfig));
    for (const log4cxx::AppenderPtr& appender : appenders)
    {
        const auto fileAppender = log4cxx::cast<log4cxx::FileAppender>(appender);
        if (!fileAppender || std::find(named.begin(), named.end(), fileAppender->getFile()) != named.end())
            continue;
        if (fileAppender->getFile().empty())
            throw std::runtime_error("the logger configuration file '" + logConfig + "' gives the appender '" +
                                     Common::Redaction::escapeForLog(appender->getName()) +
                                     "' no file to write (its parameter 'File'): the gateway would not log there");
        admitLogFile(fileAppender->getFile(), shown(fileAppender->getFile()), check);
    }
}

void TextLogger::setUp(bool verbose, const std::string& logFile, const std::string& logConfig, const FileCheck& check)
{
    if (!logConfig.empty())
    {
        configureFrom(logConfig, check);
        return;
    }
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
    admitLogFile(logFile, "log file '" + logFile + "'", check);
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
    appender->activateOptions(pool);
    root->addAppender(appender);
}

} // namespace velmosdk
