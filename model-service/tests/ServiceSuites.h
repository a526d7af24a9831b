// Registration of the model service's own self-test suites.
#pragma once

namespace q7rapisvc {
namespace UnitTest {

// Registers the suites of the entry points, the server, status reporting and session closing
// (ErrorHandlingTest, ServerTest, SessionOpenTest, ServiceEntryPointTest, SessionCloseTimeoutTest,
// SlaveModeTest, HostileClientTest),
// each under its own name and in "All", once however often it is called. Called by the load hook.
void Register();

void registerErrorHandlingTest();
void registerServerTest();
void registerSessionOpenTest();
void registerServiceEntryPointTest();
void registerSessionCloseTimeoutTest();
void registerSlaveModeTest();
void registerHostileClientTest();

} // namespace UnitTest
} // namespace q7rapisvc

namespace q7rapilib {
namespace UnitTest {

// Registers the session's suites in their own registries and in "All", once however often it is
// called, in the order "SessionTest", "ProcedureTest", "IteratorTest", "ElementSpaceTest", then the
// data objects' suites ("DataShapeTest", "DataScalarTest", "DataFindTest", "DataSetReadTest",
// "DataWriteTest", "DataWriteQueueTest", "DataViewTest"): the suites of the session's objects join
// behind SessionTest in that order. Called by the load hook after q7rapisvc::UnitTest::Register.
void Register();

void registerSessionTest();
void registerProcedureTest();
void registerIteratorTest();
void registerElementSpaceTest();
void registerDataShapeTest();
void registerDataScalarTest();
void registerDataFindTest();
void registerDataSetReadTest();
void registerDataWriteTest();
void registerDataWriteQueueTest();
void registerDataViewTest();

} // namespace UnitTest
} // namespace q7rapilib
