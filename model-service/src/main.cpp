// The model service's load hook.

#ifdef VELMO_UNIT_TESTS
#include "EngineSuites.h"
#endif

// Runs when the library is loaded. The library exports no registerUnitTests: loading it registers
// its self-test suites. Hidden, so it never meets the channel library's hook of the same name.
extern "C" __attribute__((constructor)) void _server_core_lib_init()
{
#ifdef VELMO_UNIT_TESTS
    q7ifc::UnitTest::Register();
#endif
}
