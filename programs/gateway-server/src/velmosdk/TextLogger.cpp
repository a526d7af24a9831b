#include "velmosdk/TextLogger.h"

#include "velmosdk/LogRollingPolicy.h"

#include "Common/Redaction.h"
#include "Common/RegularFile.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/helpers/loglog.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>
#include <log4cxx/xml/domconfigurator.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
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

// Whether any logger writes anywhere: the log library takes a file whose root element is none of
// its own, or that sets up no appender, as configured.
bool anyAppender()
{
    if (!log4cxx::Logger::getRootLogger()->getAllAppenders().empty())
        return true;
    for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers())
    {
        if (!logger->getAllAppenders().empty())
            return true;
    }
    return false;
}

} // namespace

void TextLogger::prepareLogFile(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0)
    {
        const int error = errno;
        // A FIFO without a reader refuses the open with a text that names no FIFO, a folder with
        // one that names no folder.
        const std::string problem = Common::RegularFile::problemAt(path.c_str());
        throw std::runtime_error("cannot open log file '" + path + "': " +
                                 (error == ELOOP     ? std::string("it is a symbolic link")
                                  : !problem.empty() ? problem
                                                     : std::string(std::strerror(error))));
    }
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular)
        throw std::runtime_error("cannot open log file '" + path + "': not a regular file");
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

void TextLogger::configureFrom(const std::string& logConfig)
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
    // The log library would say why on lines of its own, and go on with no log at all: a daemon
    // would then log nothing, and say so nowhere.
    log4cxx::helpers::LogLog::setQuietMode(true);
    const log4cxx::spi::ConfigurationStatus status = log4cxx::xml::DOMConfigurator::configure(logConfig);
    log4cxx::helpers::LogLog::setQuietMode(false);
    if (status != log4cxx::spi::ConfigurationStatus::Configured || !anyAppender())
        throw std::runtime_error("the logger configuration file '" + logConfig + "' " + whyNotConfigured(logConfig));
}

void TextLogger::setUp(bool verbose, const std::string& logFile, const std::string& logConfig)
{
    if (!logConfig.empty())
    {
        configureFrom(logConfig);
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
    prepareLogFile(logFile);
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
