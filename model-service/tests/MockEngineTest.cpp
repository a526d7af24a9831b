#include "EngineSuites.h"
void q7ifc::UnitTest::registerMockEngineTest() {}
