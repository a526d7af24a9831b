#include "pathwick_export.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/Test.h>
#include <cppunit/extensions/HelperMacros.h>
#include <cppunit/extensions/TestFactoryRegistry.h>

#include <memory>
#include <string>

extern "C" PATHWICK_EXPORT void registerUnitTests();

namespace Pathwick {

namespace {

int countChildSuitesNamed(const std::string& registry, const std::string& name)
{
    std::unique_ptr<CppUnit::Test> tests(CppUnit::TestFactoryRegistry::getRegistry(registry).makeTest());
    int found = 0;
    for (int i = 0; i < tests->getChildTestCount(); ++i)
        if (tests->getChildTestAt(i)->getName() == name)
            ++found;
    return found;
}

} // namespace

class RegistrationTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RegistrationTest);
    CPPUNIT_TEST(testRepeatedRegistrationAddsNothing);
    CPPUNIT_TEST_SUITE_END();

public:
    void testRepeatedRegistrationAddsNothing()
    {
        registerUnitTests();
        registerUnitTests();
        CPPUNIT_ASSERT_EQUAL(1, countChildSuitesNamed("ResolverTest", "Pathwick::ResolverTest"));
        CPPUNIT_ASSERT_EQUAL(1, countChildSuitesNamed("ProxyTest", "Pathwick::ProxyTest"));
        for (const char* suite : {"Pathwick::ResolverTest", "Pathwick::PlatformResolverTest", "Pathwick::ProxyTest"})
            CPPUNIT_ASSERT_EQUAL_MESSAGE(suite, 1, countChildSuitesNamed("All", suite));
    }
};

SELFTEST_SUITE(RegistrationTest);

} // namespace Pathwick
