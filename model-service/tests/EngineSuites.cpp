/*
 * Gathers the engine-side test suites behind one entry point, which calls each suite's own
 * registration function.
 */
#include "EngineSuites.h"

namespace q7ifc {
namespace UnitTest {

void Register()
{
    registerEngineLoaderTest();
    registerEngineForwarderTest();
    registerMockEngineTest();
    registerMockTestProjectTest();
    registerRapiRecordTest();
    registerRapiTableTest();
    registerRapiRoundTripTest();
}

} // namespace UnitTest
} // namespace q7ifc
