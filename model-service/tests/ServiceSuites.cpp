/*
 * Registers the self-test suites by calling one function for each, in two groups: the service's
 * own suites and those of the session library. The calls run in the order written, which settles
 * the order of registration.
 */
#include "ServiceSuites.h"

namespace q7rapisvc {
namespace UnitTest {

void Register()
{
    registerErrorHandlingTest();
    registerServerTest();
    registerSessionOpenTest();
    registerServiceEntryPointTest();
    registerSessionCloseTimeoutTest();
    registerSlaveModeTest();
    registerHostileClientTest();
}

} // namespace UnitTest
} // namespace q7rapisvc

namespace q7rapilib {
namespace UnitTest {

void Register()
{
    registerSessionTest();
    registerProcedureTest();
    registerIteratorTest();
    registerElementSpaceTest();
    registerDataShapeTest();
    registerDataScalarTest();
    registerDataFindTest();
    registerDataSetReadTest();
    registerDataWriteTest();
    registerDataWriteQueueTest();
    registerDataViewTest();
}

} // namespace UnitTest
} // namespace q7rapilib
