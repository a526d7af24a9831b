/*
 * Registers the suite registry's tests, then JsonEncoding's separately, behind one unmangled
 * export.
 */
#include "JsonEncodingUnitTest.h"
#include "selftest/SuiteRegistry.h"
#include "zerb_export.h"

extern "C" ZERB_EXPORT void registerUnitTests()
{
    ::selftest::registerAllSuites();
    JsonEncoding::UnitTest::Register();
}
