#include "pathwick_export.h"
#include "selftest/SuiteRegistry.h"

SELFTEST_DEFINE_REGISTER_UNIT_TESTS(PATHWICK_EXPORT)
