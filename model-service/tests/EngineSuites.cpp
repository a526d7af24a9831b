#include "EngineSuites.h"

namespace q7ifc {
namespace UnitTest {

void Register()
{
    registerEngineLoaderTest();
    registerEngineForwarderTest();
    registerMockEngineTest();
    registerMockTestProjectTest();
}

} // namespace UnitTest
} // namespace q7ifc
