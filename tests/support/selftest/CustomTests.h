// Adding a fixture's tests one by one, for suites whose tests depend on how their CTest entry runs
// them (CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS).
#pragma once

#include <cppunit/TestCaller.h>
#include <cppunit/extensions/TestSuiteBuilderContext.h>

namespace selftest {

template <class Fixture>
void addCustomTest(CppUnit::TestSuiteBuilderContext<Fixture>& context, const char* name, void (Fixture::*test)())
{
    context.addTest(new CppUnit::TestCaller<Fixture>(context.getTestNameFor(name), test, context.makeFixture()));
}

} // namespace selftest
