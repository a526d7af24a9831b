/*
 * Builds and takes down the surroundings of a session test. Setting up goes from the core to the
 * session on it, then to the engine, whose pointer the session receives when the project is
 * opened. Taking down runs the other way, so that each part goes before what it depends on. The
 * helpers between work on that one session.
 */
#include "UnitBaseTest.h"

#include "MockVelmo/VelmoInterface.h"

#include "ZERB/IConfig.h"

#include "Common/Logging.h"

#include <cppunit/TestAssert.h>

namespace q7rapilib {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.UnitBaseTest")

UnitBaseTest::UnitBaseTest() : m_Velmo(nullptr), m_ProjectClosed(false) {}

UnitBaseTest::~UnitBaseTest() = default;

void UnitBaseTest::setUp()
{
    LOG4CXX_INFO(logger(), "setUp " << m_TestName);
    createCoreAndSession();
    createEngine();
    CPPUNIT_ASSERT_EQUAL(RAPI_OK, openMockProject().flags);
}

RAPI::Status UnitBaseTest::openMockProject()
{
    RAPI::SessionOptions options;
    options.MaxTransmitSize = 10000;
    RAPI::Status status;
    m_Session->openProject(m_Velmo, options, status);
    return status;
}

void UnitBaseTest::tearDown()
{
    LOG4CXX_INFO(logger(), "going to teardown " << m_TestName);
    closeEverything();
    LOG4CXX_INFO(logger(), "teared down " << m_TestName);
}

void UnitBaseTest::currentTestName(const std::string& name)
{
    m_TestName = name;
}

void UnitBaseTest::setMaxTransmitSize(int maxTransmitSize)
{
    m_Session->m_MaxTransmitSize = maxTransmitSize;
}

void UnitBaseTest::addStatus(RAPI::Status& into, const RAPI::Status& from)
{
    // An error sticks, while other flags give way to the newer ones: adding 0, 1 and 0 in turn
    // leaves 1. Messages are appended in either case.
    if (into.flags != RAPI_ERROR)
        into.flags = from.flags;
    into.messages.insert(into.messages.end(), from.messages.begin(), from.messages.end());
}

Common::SmartPtr<Data> UnitBaseTest::getData(const std::string& name, int expectedType, RAPI::Status& status)
{
    // Local copies are passed, so nothing getData does to its arguments reaches the caller.
    std::string inOut = name;
    int type = expectedType;
    RAPI::IData* data = m_Session->getData(inOut, type, status);
    // The cast gives null both for a null result and for an object that is not a Data.
    return Common::SmartPtr<Data>(dynamic_cast<Data*>(data));
}

void UnitBaseTest::createCoreAndSession()
{
    const Common::SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    m_Core = ZERB::ICore::createInstance(nullptr, config.get());
    m_Session = new Session(m_Core.get());
}

void UnitBaseTest::createEngine()
{
    m_Velmo = new CountingVelmo();
}

void UnitBaseTest::closeEverything()
{
    if (m_Session && !m_ProjectClosed)
        m_Session->closeProject();
    // The project was opened with this engine, so it is deleted only after the close. Deleting
    // null does nothing, which covers a fixture without an engine.
    delete m_Velmo;
    m_Velmo = nullptr;
    if (m_Session)
        m_Session->deactivate();
    if (m_Core)
        m_Core->shutdown(false);
}

} // namespace q7rapilib
