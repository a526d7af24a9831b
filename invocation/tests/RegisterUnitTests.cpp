#include "selftest/SuiteRegistry.h"
#include "zerb_export.h"

SELFTEST_DEFINE_REGISTER_UNIT_TESTS(ZERB_EXPORT)
