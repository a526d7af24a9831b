/*
 * Records a helper's progress in a file opened for appending: first its pid, then whatever is
 * passed to line(). The constructor opens the file before it sets up logging and writes the pid,
 * so line() and the watchdog thread find a valid descriptor.
 */
#include "HelperReport.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace helpers {

namespace {

// The helper's log lines go to the test's standard error, marked with the helper's pid, at the
// level the test runner uses.
void configureLogging()
{
    const char* requested = std::getenv("VELMO_TEST_LOG");
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d{HH:mm:ss.SSS} %-5p [helper ") +
                                                           std::to_string(getpid()) + LOG4CXX_STR("] %c - %m%n"));
    auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    // Appenders added earlier would print each log line a second time.
    root->removeAllAppenders();
    root->addAppender(console);
    // An unset or unknown level falls back to WARN.
    root->setLevel(log4cxx::Level::toLevel(requested ? requested : "WARN", log4cxx::Level::getWarn()));
}

} // namespace

HelperReport::HelperReport(const std::string& path)
    : m_path(path), m_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
{
    if (m_fd < 0)
        std::_Exit(2);
    configureLogging();
    line("pid " + std::to_string(getpid()));
}

void HelperReport::line(const std::string& text) const
{
    const std::string record = text + "\n";
    // A short write counts as a failure too: the rest, written separately, could land after
    // another thread's line.
    if (write(m_fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        std::_Exit(2);
}

void HelperReport::startWatchdog(int lifetimeSeconds) const
{
    const std::string stopFile = m_path + ".stop";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
    // The detached thread keeps using this object, so the report must live until the process ends.
    std::thread([this, stopFile, end]() {
        while (access(stopFile.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        line("stopped");
        // _Exit runs no destructors or exit handlers, so a thread stuck in a call cannot hold up
        // the end.
        std::_Exit(9);
    }).detach();
}

} // namespace helpers
