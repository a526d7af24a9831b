/*
 * Defines the unit tests' registration entry point through one macro, marked TRELLON_EXPORT.
 */
#include "selftest/SuiteRegistry.h"
#include "trellon_export.h"

SELFTEST_DEFINE_REGISTER_UNIT_TESTS(TRELLON_EXPORT)
