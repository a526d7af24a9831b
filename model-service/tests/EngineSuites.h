// Registration of the engine side's self-test suites.
#pragma once

namespace q7ifc {
namespace UnitTest {

// Registers EngineLoaderTest, EngineForwarderTest, MockEngineTest, MockTestProjectTest and the
// remote model protocol's RapiRecordTest, RapiTableTest and RapiRoundTripTest, each
// under its own name and in "All", once however often it is called. Called by the load hook.
void Register();

// One per suite, defined beside its fixture.
void registerEngineLoaderTest();
void registerEngineForwarderTest();
void registerMockEngineTest();
void registerMockTestProjectTest();
void registerRapiRecordTest();
void registerRapiTableTest();
void registerRapiRoundTripTest();

} // namespace UnitTest
} // namespace q7ifc
