#include "net/LogThrottle.h"
#include "websocket/LogOutputStream.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <websocketpp/logger/levels.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

const char kLogger[] = "trellon.net.LogThrottleTest";

// Far ahead of the monotonic clock: a count held at such a time is not due while a test runs.
uint64_t farAhead()
{
    return net::LogThrottle::now() + 3600 * 1000;
}

struct LibraryNames
{
    static const char* channel_name(websocketpp::log::level) { return "test"; }
};

} // namespace

class LogThrottleTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(LogThrottleTest);
    CPPUNIT_TEST(testKindsInOneBurstEachGetTheirLine);
    CPPUNIT_TEST(testTheCountOfAStoppedBurstIsWrittenWithoutAnotherLine);
    CPPUNIT_TEST(testPeerTextNeverMakesAKind);
    CPPUNIT_TEST(testLibraryLinesAreThrottledByTheirFixedText);
    CPPUNIT_TEST(testLibraryLinesAreWrittenAtTheLevelOfTheirKind);
    CPPUNIT_TEST_SUITE_END();

public:
    // Two kinds on one logger at one level: the second's first line is not held back by the first's.
    void testKindsInOneBurstEachGetTheirLine()
    {
        selftest::LogCapture capture(kLogger, log4cxx::Level::getInfo());
        const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(kLogger);
        const log4cxx::LevelPtr warn = log4cxx::Level::getWarn();
        const uint64_t now = farAhead();
        net::LogThrottle refusals(logger);
        net::LogThrottle cookies(logger);
        net::LogThrottleKinds named;
        for (uint64_t i = 0; i < 5; ++i)
        {
            refusals.report(warn, now + i, "refused");
            cookies.report(warn, now + i, "no cookie");
            named.of(logger, "a").report(warn, now + i, "named a");
            named.of(logger, "b").report(warn, now + i, "named b");
        }
        CPPUNIT_ASSERT_EQUAL_MESSAGE(capture.lastLines(10), size_t(4), capture.lines().size());
        // Each a first line, which has no count.
        const std::vector<selftest::CapturedLine> lines = capture.lines();
        for (const char* line : {"refused", "no cookie", "named a", "named b"})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                line, 1L, std::count_if(lines.begin(), lines.end(), [line](const selftest::CapturedLine& l) {
                    return l.message == line;
                }));
    }

    // A burst that stops has its count written by the flusher, with the last line held back, once
    // the interval since its first line has passed; nothing else has to be logged for it.
    void testTheCountOfAStoppedBurstIsWrittenWithoutAnotherLine()
    {
        selftest::LogCapture capture(kLogger, log4cxx::Level::getInfo());
        const log4cxx::LevelPtr warn = log4cxx::Level::getWarn();
        net::LogThrottle throttle(log4cxx::Logger::getLogger(kLogger));
        // On the throttle's clock, which counts whole milliseconds.
        const uint64_t start = net::LogThrottle::now();
        throttle.report(warn, "first");
        for (int i = 0; i < 4; ++i)
            throttle.report(warn, "held " + std::to_string(i), ", suffix");
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.lines().size());
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return capture.lines().size() == 2; }, 10000));
        const uint64_t waited = net::LogThrottle::now() - start;
        CPPUNIT_ASSERT_EQUAL(std::string("held 3 (4 since the last line), suffix"), capture.lines()[1].message);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(waited) + " ms", waited >= net::LogThrottle::kIntervalMilliseconds);
        // What was written is not written again, and the next line waits its interval from the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.lines().size());
        throttle.report(warn, "next");
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.lines().size());
        CPPUNIT_ASSERT(
            selftest::waitUntil([&] { return capture.count(warn, "next (1 since the last line)") == 1; }, 10000));
    }

    // A line that quotes a peer is one kind however the quoted text varies, and kinds named at run
    // time are bounded: past the bound they share one throttle.
    void testPeerTextNeverMakesAKind()
    {
        selftest::LogCapture capture(kLogger, log4cxx::Level::getInfo());
        const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(kLogger);
        const log4cxx::LevelPtr warn = log4cxx::Level::getWarn();
        for (int i = 0; i < 50; ++i)
            TRELLON_LOG_THROTTLED(logger, warn, "refusing '/peer/" << i << "'");
        // One line, or two should the loop outlast the interval on a loaded machine; never one each.
        CPPUNIT_ASSERT(capture.count(warn, "refusing '/peer/") <= 2);

        capture.clear();
        net::LogThrottleKinds kinds;
        const uint64_t now = farAhead();
        const size_t asked = 3 * net::LogThrottleKinds::kMaxKinds;
        for (size_t i = 0; i < asked; ++i)
            kinds.of(logger, "kind " + std::to_string(i)).report(warn, now, "line");
        CPPUNIT_ASSERT_EQUAL(net::LogThrottleKinds::kMaxKinds + 1, capture.count(warn, "line"));
    }

    // The library's error lines: one kind per fixed text (a step with the library's error code,
    // or the words before what varies), not one per level; what a peer's bytes or a handler's
    // exception put into the line stays out of the kind.
    void testLibraryLinesAreThrottledByTheirFixedText()
    {
        const struct
        {
            const char* line;
            const char* kind;
        } cases[] = {
            {"handle_read_frame error: websocketpp.transport:7 (End of File)",
             "handle_read_frame error: websocketpp.transport:7"},
            {"handle_read_frame error: websocketpp.processor:9 (Invalid opcode)",
             "handle_read_frame error: websocketpp.processor:9"},
            {"Handshake ended with HTTP error: 400", "Handshake ended with HTTP error"},
            {"termination_handler call failed. Reason was: peer said x:y (z)",
             "termination_handler call failed. Reason was"},
            {"got non-close frame while closing", "got non-close frame while closing"},
            {"error in handle_read_http_response: Invalid (bad) thing", "error in handle_read_http_response"},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.line, std::string(c.kind), websocket::kindOfLibraryLine(c.line));
        CPPUNIT_ASSERT_EQUAL(websocket::kMaxKindLength, websocket::kindOfLibraryLine(std::string(500, 'x')).size());

        // End-of-file errors in a burst do not hold back the first line of another error.
        selftest::LogCapture capture(kLogger, log4cxx::Level::getDebug());
        websocket::ErrorLogger<LibraryNames> errors;
        errors.setLogger(log4cxx::Logger::getLogger(kLogger));
        for (int i = 0; i < 20; ++i)
            errors.write(websocketpp::log::elevel::rerror,
                         "handle_read_frame error: websocketpp.transport:7 (End of File)");
        errors.write(websocketpp::log::elevel::rerror,
                     "handle_read_frame error: websocketpp.processor:9 (Invalid opcode)");
        const log4cxx::LevelPtr error = log4cxx::Level::getError();
        // A connection that ends before its upgrade request (a health check) is nobody's fault.
        errors.write(websocketpp::log::elevel::rerror,
                     "handle_read_handshake error: websocketpp.transport:7 (End of File)");
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             capture.count(log4cxx::Level::getDebug(), "[error] handle_read_handshake error: "));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count(error, "handle_read_handshake"));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(
            capture.lastLines(5), size_t(1),
            capture.count(error, "[error] handle_read_frame error: websocketpp.processor:9 (Invalid opcode)"));
    }

    // What the library calls an error is the gateway's error only where the gateway is at fault: a
    // peer that leaves without a close frame is a warning of its kind, a health check's end and a
    // message the channel refuses itself are DEBUG, whatever the library's channel says.
    void testLibraryLinesAreWrittenAtTheLevelOfTheirKind()
    {
        const struct
        {
            websocketpp::log::level channel;
            const char* line;
            log4cxx::LevelPtr level;
        } cases[] = {
            {websocketpp::log::elevel::rerror, "handle_read_frame error: websocketpp.transport:7 (End of File)",
             log4cxx::Level::getWarn()},
            {websocketpp::log::elevel::rerror, "handle_read_handshake error: websocketpp.transport:7 (End of File)",
             log4cxx::Level::getDebug()},
            {websocketpp::log::elevel::rerror, "consume error: websocketpp.processor:4 (Message too big)",
             log4cxx::Level::getDebug()},
            {websocketpp::log::elevel::rerror, "handle_read_frame error: websocketpp.processor:9 (Invalid opcode)",
             log4cxx::Level::getError()},
            {websocketpp::log::elevel::warn, "got non-close frame while closing", log4cxx::Level::getWarn()},
        };
        // A logger of its own: the throttle is keyed by logger and kind, and the test above wrote
        // some of these kinds to kLogger within its interval.
        const std::string logger = std::string(kLogger) + ".levels";
        for (const auto& c : cases)
        {
            selftest::LogCapture capture(logger, log4cxx::Level::getAll());
            websocket::ErrorLogger<LibraryNames> errors;
            errors.setLogger(log4cxx::Logger::getLogger(logger));
            errors.write(c.channel, c.line);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.line, size_t(1), capture.count(c.level, c.line));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.line, size_t(1), capture.count(c.line));
        }
    }
};

SELFTEST_SUITE(LogThrottleTest);
