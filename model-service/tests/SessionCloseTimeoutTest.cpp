// Closing against an engine whose project close fails or takes too long, each in a model host of
// its own that loads the test plug-in of the folder close-trouble; one host is killed on purpose.
#include "HostedSession.h"
#include "ServiceSuites.h"
#include "selftest/CustomTests.h"
#include "selftest/SuiteRegistry.h"

#include "Common/SmartPtr.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string closePlugin()
{
    return q7svctest::fromEnvironment("VELMO_TEST_CLOSE_PLUGIN_DIR");
}

class SessionCloseTimeoutTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SessionCloseTimeoutTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addTestsWhenHosted);
    CPPUNIT_TEST_SUITE_END();

public:
    // The tests need the host program and the plug-in folder that their CTest entry names; in the
    // library's other entry the suite stays empty.
    static void addTestsWhenHosted(TestSuiteBuilderContextType& context)
    {
        if (!std::getenv("VELMO_TEST_MODEL_HOST"))
            return;
        selftest::addCustomTest(context, "testEngineErrorOfCloseOnTheCallingThreadReachesTheClient",
                                &SessionCloseTimeoutTest::testEngineErrorOfCloseOnTheCallingThreadReachesTheClient);
        selftest::addCustomTest(context, "testMissedDeadlineAnswersAndKillsTheHost",
                                &SessionCloseTimeoutTest::testMissedDeadlineAnswersAndKillsTheHost);
    }

    void testEngineErrorOfCloseOnTheCallingThreadReachesTheClient()
    {
        q7svctest::HostedSession hosted(-1, closePlugin(), 10000, "--close-fails");
        RAPI::Status status;
        hosted.session->close(status);
        CPPUNIT_ASSERT_EQUAL(1, status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), status.messages.size());
        CPPUNIT_ASSERT_EQUAL(5, status.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("Session model: error 77: project is locked by another user"),
                             status.messages[0].message);
        // The session came and went: the host stops by itself.
        std::string line;
        CPPUNIT_ASSERT(hosted.host->readLine(line, 30000));
        CPPUNIT_ASSERT_EQUAL(std::string("ended exit 0"), line);
    }

    void testMissedDeadlineAnswersAndKillsTheHost()
    {
        q7svctest::HostedSession hosted(0, closePlugin(), 10000, "--close-delay-ms=3000");
        RAPI::Status status;
        hosted.session->close(status);
        const auto answered = std::chrono::steady_clock::now();
        CPPUNIT_ASSERT_EQUAL(1, status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), status.messages.size());
        CPPUNIT_ASSERT_EQUAL(8, status.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(
            std::string("project did not close within specified amount of time, VELMO process will be killed"),
            status.messages[0].message);
        std::string line;
        CPPUNIT_ASSERT(hosted.host->readLine(line, 30000));
        const auto died = std::chrono::steady_clock::now() - answered;
        CPPUNIT_ASSERT_EQUAL(std::string("ended signal 9"), line);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(died).count()),
                               died >= std::chrono::milliseconds(1500) && died <= std::chrono::milliseconds(4000));
    }
};

} // namespace

void q7rapisvc::UnitTest::registerSessionCloseTimeoutTest()
{
    selftest::registerSuite<SessionCloseTimeoutTest>("SessionCloseTimeoutTest");
}
