// The session's suite over the in-memory engine: opening and closing the test project.
#include "ServiceSuites.h"
#include "UnitBaseTest.h"

#include "MockVelmo/VelmoInterface.h"

#include "selftest/SuiteRegistry.h"

#include "Common/Logging.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>

namespace q7rapilib {

class SessionTest : public UnitBaseTest
{
    CPPUNIT_TEST_SUITE(SessionTest);
    CPPUNIT_TEST(testClose);
    CPPUNIT_TEST(testOpenProjectTwice);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each test opens the project itself.
    void setUp() override
    {
        LOG4CXX_INFO(log4cxx::Logger::getLogger("q7rapilib.SessionTest"), "setUp " << m_TestName);
        createCoreAndSession();
        createEngine();
    }

    void tearDown() override { closeEverything(); }

    void testClose()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        m_Session->closeProject();
        CPPUNIT_ASSERT(!m_Session->getVelmo());
        // The second close, with no project open, is harmless: the engine could open a project now.
        m_Session->closeProject();
        CPPUNIT_ASSERT(!m_Session->getVelmo());

        const RAPI::Status reopened = open();
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, reopened.flags);
        CPPUNIT_ASSERT(reopened.messages.empty());
        CPPUNIT_ASSERT_EQUAL(static_cast<q7ifc::IVelmo*>(m_Velmo), m_Session->getVelmo());
    }

    void testOpenProjectTwice()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        const RAPI::Status second = open();
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, second.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), second.messages.size());
        CPPUNIT_ASSERT_EQUAL(5, second.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(0u, static_cast<unsigned>(second.messages[0].message.find("Session unittest: error 172: ")));
        // The refused open left the first project open: the engine still serves it.
        int handle = -1;
        char name[] = "S";
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->IdentifierHandleCreate(name, nullptr, nullptr, 0, &handle));
    }

private:
    RAPI::Status open()
    {
        RAPI::SessionOptions options;
        options.MaxTransmitSize = 10000;
        RAPI::Status status;
        m_Session->openProject(m_Velmo, options, status);
        return status;
    }
};

void UnitTest::registerSessionTest()
{
    selftest::registerSuite<SessionTest>("SessionTest");
}

} // namespace q7rapilib
