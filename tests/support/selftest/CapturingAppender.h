// Captures the log lines of one logger (and its children) while a test runs.
//
//   selftest::LogCapture capture("trellon.socketio.SelectReactor", log4cxx::Level::getTrace());
//   ... exercise the code ...
//   CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getError(), "failed"));
//
// The capture attaches on construction, lowers the logger's level to the one
// given (so lines below the console's level are still seen) and restores both
// on destruction. Safe to read while other threads log.
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace selftest {

// log4cxx's class-declaration macros name `helpers::` unqualified.
namespace helpers = ::log4cxx::helpers;

struct CapturedLine
{
    int level; // log4cxx::Level::toInt()
    std::string logger;
    std::string message;
    std::string thread; // the name of the thread that wrote it, as the system keeps it (15 bytes)
};

class CapturingAppender : public log4cxx::AppenderSkeleton
{
public:
    DECLARE_LOG4CXX_OBJECT(CapturingAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(CapturingAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void close() override {}
    bool requiresLayout() const override { return false; }

    std::vector<CapturedLine> lines() const;
    void clear();

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

private:
    mutable std::mutex m_linesLock;
    std::vector<CapturedLine> m_lines;
};

class LogCapture
{
public:
    explicit LogCapture(const std::string& loggerName = std::string(),
                        const log4cxx::LevelPtr& level = log4cxx::Level::getTrace());
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    // Lines at exactly this level whose message contains the text.
    std::size_t count(const log4cxx::LevelPtr& level, const std::string& text = std::string()) const;
    // Lines at any level whose message contains the text.
    std::size_t count(const std::string& text) const;
    // The last lines captured, "logger: message" each, for a failure message.
    std::string lastLines(std::size_t count) const;
    void clear();

private:
    log4cxx::LoggerPtr m_logger;
    log4cxx::LevelPtr m_previousLevel;
    std::shared_ptr<CapturingAppender> m_appender;
};

} // namespace selftest
