/*
 * Defines the unit-test registration through the selftest macro, with ZERBSVC_EXPORT.
 */
#include "selftest/SuiteRegistry.h"
#include "zerb_svc_export.h"

SELFTEST_DEFINE_REGISTER_UNIT_TESTS(ZERBSVC_EXPORT)
