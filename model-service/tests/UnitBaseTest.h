// The base fixture of the session's self-tests: a core, a session on it and the in-memory engine
// with its test project open, called directly as local objects.
#pragma once

#include "CountingVelmo.h"
#include "MockSessionCallback.h"

#include "q7rapilib/Data.h"

#include "q7rapilib/Session.h"

#include "ZERB/ICore.h"

#include "Common/SmartPtr.h"

#include <cppunit/TestFixture.h>

#include <chrono>
#include <future>
#include <string>

namespace q7rapilib {

// Whether a call made on another thread answers within 10 s.
template <class Result>
bool finishes(std::future<Result>& future)
{
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Status flags as the tests name them.
const int RAPI_OK = 0;
const int RAPI_ERROR = 1;

class UnitBaseTest : public CppUnit::TestFixture
{
public:
    UnitBaseTest();
    ~UnitBaseTest() override;

    // Core, session, engine, and the project opened with MaxTransmitSize 10000; a status other
    // than RAPI_OK fails the test.
    void setUp() override;
    // Closes the project unless the test did, deletes the engine and shuts the core down.
    void tearDown() override;
    // The name the fixture's log lines carry.
    virtual void currentTestName(const std::string& name);

    // Sets the session's MaxTransmitSize as the session's objects read it from now on.
    void setMaxTransmitSize(int maxTransmitSize);
    // Flags of into become those of from unless into has an error already; from's messages are
    // appended to into's.
    static void addStatus(RAPI::Status& into, const RAPI::Status& from);

protected:
    // Opens the project of m_Velmo through the session's self-test entry, MaxTransmitSize 10000.
    RAPI::Status openMockProject();
    // The session's getData, held as a client's reference would hold it; null when refused.
    Common::SmartPtr<Data> getData(const std::string& name, int expectedType, RAPI::Status& status);
    // The steps the suites share: core and session, then the engine.
    void createCoreAndSession();
    void createEngine();
    // Closes the session's project (unless the test did), deletes the engine, shuts the core down.
    void closeEverything();

    Common::SmartPtr<ZERB::ICore> m_Core;
    Common::SmartPtr<Session> m_Session;
    CountingVelmo* m_Velmo;
    MockSessionCallback m_CallBack;
    std::string m_TestName;
    // Set by a test that closed the session's project itself.
    bool m_ProjectClosed;
};

} // namespace q7rapilib
