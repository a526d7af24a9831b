#include "zerb_svc_export.h"
#include "selftest/SuiteRegistry.h"

SELFTEST_DEFINE_REGISTER_UNIT_TESTS(ZERBSVC_EXPORT)
