/*
 * Checks how the access and error log writers turn websocketpp channels into log4cxx lines: which
 * level, which name in brackets, and which channels give no line. A table drives the first test,
 * which writes each row through a new writer into a capture, then again where nothing may come
 * out. The second test asks the writers' own static and dynamic tests, which answer without a line
 * being written. Both tests use one logger name, whose level they change as they go.
 */
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "websocket/LogOutputStream.h"

#include <cppunit/extensions/HelperMacros.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const char* const kLoggerName = "trellon.websocket.test.LogWriterTest";

// One channel of one log with the line expected from it. A null line goes with level 0 and means
// that nothing is written.
struct Row
{
    bool access; // the access log, else the error log
    websocketpp::log::level channel;
    int level; // log4cxx level of the line, 0 for none
    const char* line;
};

} // namespace

class LogWriterTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(LogWriterTest);
    // CppUnit runs only the methods named here, so a new test must be added to this list as well.
    CPPUNIT_TEST(testChannelsMapToLevelsAndNames);
    CPPUNIT_TEST(testDroppedChannelsAreNeverComposed);
    CPPUNIT_TEST_SUITE_END();

public:
    void testChannelsMapToLevelsAndNames()
    {
        using alevel = websocketpp::log::alevel;
        using elevel = websocketpp::log::elevel;
        const int trace = log4cxx::Level::TRACE_INT;
        const int debug = log4cxx::Level::DEBUG_INT;
        const int info = log4cxx::Level::INFO_INT;
        const int warn = log4cxx::Level::WARN_INT;
        const int error = log4cxx::Level::ERROR_INT;
        // A value that is no single known channel, such as connect and disconnect together or
        // 0x40, is expected as "[unknown]" at TRACE. Fatal shares the ERROR level with rerror and
        // differs only in its name.
        const std::vector<Row> rows = {
            {true, alevel::connect, debug, "[connect] text"},
            {true, alevel::disconnect, debug, "[disconnect] text"},
            {true, alevel::connect | alevel::disconnect, trace, "[unknown] text"},
            {true, alevel::http, trace, "[http] text"},
            {true, alevel::fail, trace, "[fail] text"},
            {true, alevel::control, 0, nullptr},
            {true, alevel::frame_payload, 0, nullptr},
            {true, alevel::devel, 0, nullptr},
            {true, alevel::app, 0, nullptr},
            {false, elevel::devel, 0, nullptr},
            {false, elevel::library, trace, "[library] text"},
            {false, elevel::info, info, "[info] text"},
            {false, elevel::warn, warn, "[warning] text"},
            {false, elevel::rerror, error, "[error] text"},
            {false, elevel::fatal, error, "[fatal] text"},
            {false, 0x40, trace, "[unknown] text"},
        };
        for (const Row& row : rows)
        {
            const std::string name = std::string(row.access ? "access " : "error ") + std::to_string(row.channel);
            // A peer can make the lines from WARN up as often as it likes: they come at most once a
            // second per kind with their count; each row here is a kind of its own.
            const bool throttled = row.level >= warn;
            // TRACE lets every expected level through. It has to be asked for in each pass,
            // because the end of a pass raises the level of this same logger.
            selftest::LogCapture capture(kLoggerName, log4cxx::Level::getTrace());
            write(row.access, row.channel, true);
            const std::vector<selftest::CapturedLine> lines = capture.lines();
            // Leaves before lines[0] is touched, as there is no line to look at; the level checks
            // below have no meaning for such a row either.
            if (!row.line)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, size_t(0), lines.size());
                continue;
            }
            // A failed assertion throws, so the indexing after it is reached only with exactly one
            // line.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, size_t(1), lines.size());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, row.level, lines[0].level);
            // The count is optional because an earlier write of the same kind may have been held
            // back. The added backslash escapes the opening bracket of the name: "\[warning] text"
            // matches "[warning] text" and also "[warning] text (2 since the last line)".
            if (throttled)
                CPPUNIT_ASSERT_MESSAGE(
                    lines[0].message,
                    std::regex_match(lines[0].message, std::regex(std::string("\\") + row.line +
                                                                  "( \\([0-9]+ since the last line\\))?")));
            else
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, std::string(row.line), lines[0].message);

            // Only written when the logger is enabled for that level; never without a logger.
            capture.clear();
            log4cxx::Logger::getLogger(kLoggerName)->setLevel(levelAbove(row.level));
            write(row.access, row.channel, true);
            // Writing with a null logger has to be harmless too: no line and no crash.
            write(row.access, row.channel, false);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, size_t(0), capture.lines().size());
        }
    }

    void testDroppedChannelsAreNeverComposed()
    {
        using alevel = websocketpp::log::alevel;
        websocket::AccessLogger<alevel> access;
        // Asked before any logger is set: the static answer depends on the channel alone.
        CPPUNIT_ASSERT(access.static_test(alevel::connect) && access.static_test(alevel::fail));
        CPPUNIT_ASSERT(!access.static_test(alevel::devel) && !access.static_test(alevel::frame_header));
        // DEBUG separates the two reasons for a refusal: connect passes at this level, http would
        // need TRACE, and control is refused although it is never tied to a level in the table
        // above.
        selftest::LogCapture capture(kLoggerName, log4cxx::Level::getDebug());
        access.setLogger(log4cxx::Logger::getLogger(kLoggerName));
        CPPUNIT_ASSERT(access.dynamic_test(alevel::connect));
        CPPUNIT_ASSERT(!access.dynamic_test(alevel::http)); // TRACE is off
        CPPUNIT_ASSERT(!access.dynamic_test(alevel::control));
        websocket::ErrorLogger<websocketpp::log::elevel> errors;
        CPPUNIT_ASSERT(!errors.dynamic_test(websocketpp::log::elevel::fatal)); // no logger yet
    }

private:
    // Gives a level that shuts out lines of the given one. It need not be the next: DEBUG and
    // ERROR both take the default, FATAL, which is above either. Level 0 does not get here, since
    // rows without a line have left the loop.
    static log4cxx::LevelPtr levelAbove(int level)
    {
        switch (level)
        {
        case log4cxx::Level::TRACE_INT:
            return log4cxx::Level::getDebug();
        case log4cxx::Level::INFO_INT:
            return log4cxx::Level::getWarn();
        case log4cxx::Level::WARN_INT:
            return log4cxx::Level::getError();
        default:
            return log4cxx::Level::getFatal();
        }
    }

    // Makes a new writer for each call, so no writer carries its logger from one row to the next.
    // The access text is passed as a std::string and the error text as a literal, which exercises
    // both argument types.
    static void write(bool access, websocketpp::log::level channel, bool withLogger)
    {
        const log4cxx::LoggerPtr logger = withLogger ? log4cxx::Logger::getLogger(kLoggerName) : log4cxx::LoggerPtr();
        if (access)
        {
            websocket::AccessLogger<websocketpp::log::alevel> writer;
            writer.setLogger(logger);
            writer.write(channel, std::string("text"));
        }
        else
        {
            websocket::ErrorLogger<websocketpp::log::elevel> writer;
            writer.setLogger(logger);
            writer.write(channel, "text");
        }
    }
};

SELFTEST_SUITE(LogWriterTest);
