// Status reporting: message codes, texts and flags, and an engine that fails to report.
#include "q7rapilib/ErrorHandling.h"
#include "ServiceSuites.h"
#include "q7ifc/VelmoBase.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// An engine whose last error is whatever the test sets; throws when asked to.
class LastErrorEngine : public q7ifc::VelmoBase
{
public:
    int code = 0;
    std::string text;
    bool throws = false;

    int APILastError(int* number, char* message) override
    {
        // Thrown before either output is written, so the caller's number and text keep the values
        // they had.
        if (throws)
            throw std::runtime_error("malformed character");
        *number = code;
        std::strcpy(message, text.c_str());
        return 1;
    }
};

// Checks what a RAPI::Status holds after engine failures, direct errors and warnings: its flags,
// message codes and texts, and the log lines written beside them. The fixture has no state; each
// test builds its own engine and status.
class ErrorHandlingTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ErrorHandlingTest);
    CPPUNIT_TEST(testEngineErrorsBecomeCodeSevenOnlyFor201);
    CPPUNIT_TEST(testEngineErrorWithoutNumberAddsNothing);
    CPPUNIT_TEST(testErrorsAccumulateAndWarningMarksSuccess);
    CPPUNIT_TEST(testEngineThatThrowsStillReportsTheFailure);
    CPPUNIT_TEST_SUITE_END();

public:
    void testEngineErrorsBecomeCodeSevenOnlyFor201()
    {
        const struct
        {
            int engineCode;
            // 200 and 202 sit on either side of 201, so a range check in place of an exact match
            // would fail here.
            int messageCode;
        } cases[] = {{201, 7}, {200, 5}, {202, 5}, {-1, 5}, {172, 5}};
        for (const auto& c : cases)
        {
            LastErrorEngine engine;
            engine.code = c.engineCode;
            engine.text = "No identifier found by name 'X'";
            // Messages accumulate in a status, so each case needs a new one to find its own at
            // index 0.
            RAPI::Status status;
            q7rapilib::getLastVelmoError(&engine, "Data", "X", status);
            CPPUNIT_ASSERT_EQUAL(1, status.flags);
            CPPUNIT_ASSERT_EQUAL(size_t(1), status.messages.size());
            CPPUNIT_ASSERT_EQUAL(c.messageCode, status.messages[0].code);
            // The first case reads "Data X: error 201: No identifier found by name 'X'": kind,
            // name, engine number, engine text.
            CPPUNIT_ASSERT_EQUAL("Data X: error " + std::to_string(c.engineCode) + ": No identifier found by name 'X'",
                                 status.messages[0].message);
        }
    }

    void testEngineErrorWithoutNumberAddsNothing()
    {
        // Must exist before the call, or the warning is logged with nothing there to catch it.
        selftest::LogCapture capture("q7rapilib.ErrorHandling");
        LastErrorEngine engine;
        // Only the text is set and the code stays 0: a text alone does not count as an engine
        // error.
        engine.text = "not implemented yet in MockVelmo";
        RAPI::Status status;
        q7rapilib::getLastVelmoError(&engine, "Session", "model", status);
        // The status still looks like success, so the log line checked below is the only trace of
        // the failed call.
        CPPUNIT_ASSERT_EQUAL(0, status.flags);
        CPPUNIT_ASSERT(status.messages.empty());
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(),
                                                      "Session model: engine call failed without an error code"));
    }

    void testErrorsAccumulateAndWarningMarksSuccess()
    {
        selftest::LogCapture capture("q7rapilib.ErrorHandling");
        RAPI::Status status;
        // A number of 0 given directly to setError does add a message, unlike a 0 that
        // getLastVelmoError reads from the engine. The last argument decides the message code, 8
        // here.
        q7rapilib::setError(status, 0, "Session", "model", "MaxTransmitSize cannot be zero",
                            q7rapilib::VelmoBadRequest);
        q7rapilib::setError(status, 134, "Data", "S", "element not in set", q7rapilib::VelmoEngineError);
        CPPUNIT_ASSERT_EQUAL(1, status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(2), status.messages.size());
        CPPUNIT_ASSERT_EQUAL(std::string("Session model: error 0: MaxTransmitSize cannot be zero"),
                             status.messages[0].message);
        CPPUNIT_ASSERT_EQUAL(8, status.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data S: error 134: element not in set"), status.messages[1].message);
        // Counted without a text, this covers all captured lines at error level: one for each
        // setError.
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getError()));

        // A warning sets the flags back to 0 but keeps the two earlier errors in the list. Flags
        // therefore tell the final outcome, and a non-empty message list does not mean failure.
        q7rapilib::setWarning(status, "Data", "P", "Identifier was closed before data was assigned");
        CPPUNIT_ASSERT_EQUAL(0, status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(3), status.messages.size());
        CPPUNIT_ASSERT_EQUAL(2, status.messages[2].code);
        CPPUNIT_ASSERT_EQUAL(std::string("Data P: warning: Identifier was closed before data was assigned"),
                             status.messages[2].message);
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "Data P: warning: "));
    }

    void testEngineThatThrowsStillReportsTheFailure()
    {
        LastErrorEngine engine;
        engine.throws = true;
        RAPI::Status status;
        q7rapilib::getLastVelmoError(&engine, "Session", "model", status);
        CPPUNIT_ASSERT_EQUAL(1, status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), status.messages.size());
        CPPUNIT_ASSERT_EQUAL(5, status.messages[0].code);
        // The engine threw before giving a number, so the text shows 0. Unlike a plain 0 this is
        // still recorded as a failure, with the exception's text as the message.
        CPPUNIT_ASSERT_EQUAL(std::string("Session model: error 0: malformed character"), status.messages[0].message);
    }
};

} // namespace

void q7rapisvc::UnitTest::registerErrorHandlingTest()
{
    selftest::registerSuite<ErrorHandlingTest>("ErrorHandlingTest");
}
