/*
 * Checks how AcceptFailureLog thins out repeated failure reports and words the lines it does
 * write. Each test feeds reports with made-up time stamps to a fresh log, captures what reaches
 * the logger, and compares level and full text through assertWritten. No test sleeps, since time
 * is an argument of every report.
 */
#include "socketio/AcceptFailureLog.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <stdexcept>
#include <string>
#include <vector>

using socketio::AcceptFailureLog;
using socketio::EventTimeStamp;

namespace {

const char kLogger[] = "trellon.socketio.AcceptFailureLogTest";

// The times of a case are taken from here, far ahead of the monotonic clock, so that no count held
// back is due while the case runs.
EventTimeStamp farAhead()
{
    return net::LogThrottle::now() + 3600 * 1000;
}

// One call of AcceptFailureLog::report; now is an offset that the test adds to its base time, so
// only differences between offsets matter.
struct Report
{
    log4cxx::LevelPtr level;
    EventTimeStamp now;
    const char* line;
    const char* suffix;
};

// One expected line; message is the whole text, including any count and suffix.
struct Written
{
    log4cxx::LevelPtr level;
    std::string message;
};

std::string describe(const std::vector<selftest::CapturedLine>& lines)
{
    std::string text;
    for (const selftest::CapturedLine& line : lines)
        text += "\n  " + std::to_string(line.level) + " " + line.message;
    return text;
}

void assertWritten(const std::string& name, const std::vector<Written>& expected,
                   const std::vector<selftest::CapturedLine>& lines)
{
    // Comes first because a failed assertion throws, which keeps the loop from indexing past the
    // shorter list. The captured lines join the message to show what was extra or absent.
    CPPUNIT_ASSERT_EQUAL_MESSAGE(name + describe(lines), expected.size(), lines.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        CPPUNIT_ASSERT_EQUAL_MESSAGE(name, expected[i].level->toInt(), lines[i].level);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(name, expected[i].message, lines[i].message);
    }
}

} // namespace

class AcceptFailureLogTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(AcceptFailureLogTest);
    CPPUNIT_TEST(testAtMostOneLinePerIntervalWithTheCount);
    CPPUNIT_TEST(testCaughtExceptionsAreEscapedAndThrottled);
    CPPUNIT_TEST_SUITE_END();

public:
    // The expected lines pin an interval of 1000 and a count that includes the line being written.
    // In the first case b, c and d are held back, and e, exactly 1000 after a, says 4. In the
    // second, c comes 1500 after a but only 501 after b; it is written, so held-back failures do
    // not extend the wait.
    void testAtMostOneLinePerIntervalWithTheCount()
    {
        const log4cxx::LevelPtr debug = log4cxx::Level::getDebug();
        const log4cxx::LevelPtr info = log4cxx::Level::getInfo();
        const log4cxx::LevelPtr warn = log4cxx::Level::getWarn();
        const log4cxx::LevelPtr error = log4cxx::Level::getError();
        // In the level case, debug is off: b is the first line, and d, 1000 later, stands for
        // itself alone, so it shows no count. In the last case, 4990 lies before the line at 5000
        // and is held back, yet still counted, so the line at 6000 says 2.
        const struct
        {
            const char* name;
            std::vector<Report> reports;
            std::vector<Written> written;
        } cases[] = {
            {"a burst within the interval gives one line; the next, after it, carries the count (the first none)",
             {{warn, 1000, "a", ""},
              {warn, 1001, "b", ""},
              {warn, 1500, "c", ""},
              {warn, 1999, "d", ""},
              {warn, 2000, "e", ""}},
             {{warn, "a"}, {warn, "e (4 since the last line)"}}},
            {"the interval runs from the last line written, not from the last failure",
             {{warn, 1000, "a", ""},
              {warn, 1999, "b", ""},
              {warn, 2500, "c", ""},
              {warn, 3000, "d", ""},
              {warn, 3499, "e", ""},
              {warn, 3500, "f", ""}},
             {{warn, "a"}, {warn, "c (2 since the last line)"}, {warn, "f (3 since the last line)"}}},
            {"all levels share one throttle, and the suffix follows the count",
             {{error, 1000, "a", ""}, {info, 1500, "b", ""}, {warn, 2000, "c", ", not accepting for 100 ms"}},
             {{error, "a"}, {warn, "c (2 since the last line), not accepting for 100 ms"}}},
            {"a level that is off neither counts nor holds back the others",
             {{debug, 1000, "a", ""}, {info, 1001, "b", ""}, {debug, 1500, "c", ""}, {info, 2001, "d", ""}},
             {{info, "b"}, {info, "d"}}},
            {"a time stamp older than the last line's is held back",
             {{warn, 5000, "a", ""}, {warn, 4990, "b", ""}, {warn, 6000, "c", ""}},
             {{warn, "a"}, {warn, "c (2 since the last line)"}}},
        };
        for (const auto& c : cases)
        {
            // Capturing at info is what turns debug off for these cases. Capture and log are new
            // for each case, so no count or time carries over.
            selftest::LogCapture capture(kLogger, info);
            AcceptFailureLog log(log4cxx::Logger::getLogger(kLogger));
            const EventTimeStamp base = farAhead();
            for (const Report& report : c.reports)
                log.report(report.level, base + report.now, report.line, report.suffix);
            assertWritten(c.name, c.written, capture.lines());
        }
    }

    void testCaughtExceptionsAreEscapedAndThrottled()
    {
        selftest::LogCapture capture(kLogger, log4cxx::Level::getInfo());
        AcceptFailureLog log(log4cxx::Logger::getLogger(kLogger));
        const EventTimeStamp base = farAhead();
        // reportCaughtException is given only a time, so it has to run inside the catch block,
        // while the exception is still the current one.
        const auto caught = [&log, base](EventTimeStamp now, auto thrown) {
            try
            {
                throw thrown;
            }
            catch (...)
            {
                log.reportCaughtException(base + now);
            }
        };
        // The carriage return and line feed must come out as \x0d and \x0a and the backslash
        // doubled, so that exception text cannot start a log line of its own.
        caught(1000, std::runtime_error("bad\r\nINFO forged \\ line"));
        // An int has no message, so it takes the "unknown exception" wording. This one, 500 after
        // the first line, is held back; the next, at 2000, is written with a count of 2.
        caught(1500, 42);
        caught(2000, 42);
        const log4cxx::LevelPtr error = log4cxx::Level::getError();
        assertWritten("caught",
                      {{error, "accept failed due to exception: 'bad\\x0d\\x0aINFO forged \\\\ line'"},
                       {error, "accept failed due to an unknown exception caught (2 since the last line)"}},
                      capture.lines());
    }
};

SELFTEST_SUITE(AcceptFailureLogTest);
