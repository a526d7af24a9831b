/*
 * Log events become plain CapturedLine copies in a list guarded by a mutex, which the logging
 * threads fill and the test reads. LogCapture hooks such a list to a logger for its own lifetime,
 * and its queries work on a snapshot, so counting never holds up a thread that logs.
 */
#include "selftest/CapturingAppender.h"

#include <log4cxx/spi/loggingevent.h>

namespace selftest {

IMPLEMENT_LOG4CXX_OBJECT(CapturingAppender)

void CapturingAppender::append(const ::log4cxx::spi::LoggingEventPtr& event, ::log4cxx::helpers::Pool&)
{
    // Built before the lock is taken, so the mutex is held only for the move into the list.
    CapturedLine line{event->getLevel()->toInt(), event->getLoggerName(), event->getRenderedMessage(),
                      event->getThreadUserName()};
    std::lock_guard<std::mutex> guard(m_linesLock);
    m_lines.push_back(std::move(line));
}

std::vector<CapturedLine> CapturingAppender::lines() const
{
    std::lock_guard<std::mutex> guard(m_linesLock);
    return m_lines;
}

void CapturingAppender::clear()
{
    std::lock_guard<std::mutex> guard(m_linesLock);
    m_lines.clear();
}

LogCapture::LogCapture(const std::string& loggerName, const ::log4cxx::LevelPtr& level)
    : m_logger(loggerName.empty() ? ::log4cxx::Logger::getRootLogger() : ::log4cxx::Logger::getLogger(loggerName)),
      m_previousLevel(m_logger->getLevel()),
      m_appender(std::make_shared<CapturingAppender>())
{
    m_logger->setLevel(level);
    m_logger->addAppender(m_appender);
}

LogCapture::~LogCapture()
{
    // The level first: a line another thread logs meanwhile still finds the appender, never a
    // logger that lets it through to no appender at all.
    m_logger->setLevel(m_previousLevel);
    m_logger->removeAppender(m_appender);
}

std::vector<CapturedLine> LogCapture::lines() const
{
    return m_appender->lines();
}

std::size_t LogCapture::count(const ::log4cxx::LevelPtr& level, const std::string& text) const
{
    std::size_t n = 0;
    for (const CapturedLine& line : m_appender->lines())
        if (line.level == level->toInt() && line.message.find(text) != std::string::npos)
            ++n;
    return n;
}

std::size_t LogCapture::count(const std::string& text) const
{
    std::size_t n = 0;
    for (const CapturedLine& line : m_appender->lines())
        if (line.message.find(text) != std::string::npos)
            ++n;
    return n;
}

std::string LogCapture::lastLines(std::size_t count) const
{
    const std::vector<CapturedLine> captured = m_appender->lines();
    std::string text;
    // With 5 lines captured and count 2 it starts at index 3; with 3 captured and count 10 it
    // starts at 0, as the unsigned difference would wrap.
    for (std::size_t i = captured.size() > count ? captured.size() - count : 0; i < captured.size(); ++i)
        text += captured[i].logger + ": " + captured[i].message + "\n";
    return text;
}

void LogCapture::clear()
{
    m_appender->clear();
}

} // namespace selftest
