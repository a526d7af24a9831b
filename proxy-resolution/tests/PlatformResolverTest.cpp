#include "Pathwick/PlatformResolver.h"
#include "Pathwick/IResolver.h"
#include "Pathwick/IResult.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>
#include <log4cxx/logger.h>

#include <memory>
#include <string>
#include <vector>

namespace Pathwick {

class PlatformResolverTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(PlatformResolverTest);
    CPPUNIT_TEST(testLeavesListUntouched);
    CPPUNIT_TEST(testCreateInstanceNamesNoProxy);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        LOG4CXX_TRACE(logger(), "setUp");
        m_PlatformResolver = new PlatformResolver;
    }

    void tearDown() override
    {
        LOG4CXX_TRACE(logger(), "tearDown");
        delete m_PlatformResolver;
        m_PlatformResolver = nullptr;
    }

    void testLeavesListUntouched()
    {
        LOG4CXX_INFO(logger(), "testLeavesListUntouched");
        std::vector<std::string> descriptions;
        m_PlatformResolver->resolve("https://www.example.com/", descriptions);
        CPPUNIT_ASSERT(descriptions.empty());
    }

    void testCreateInstanceNamesNoProxy()
    {
        LOG4CXX_INFO(logger(), "testCreateInstanceNamesNoProxy");
        const std::string url = "https://user:secret@www.example.com:8443/path?q=1";
        std::unique_ptr<IResolver> resolver(IResolver::createInstance());
        CPPUNIT_ASSERT(resolver != nullptr);
        std::unique_ptr<IResult> result(resolver->resolve(url.c_str()));
        CPPUNIT_ASSERT(result != nullptr);
        CPPUNIT_ASSERT_EQUAL(size_t(0), result->proxyCount());
        CPPUNIT_ASSERT_EQUAL(url, std::string(result->URI()));
    }

private:
    static log4cxx::LoggerPtr logger() { return log4cxx::Logger::getLogger("Pathwick.PlatformResolverTest"); }

    PlatformResolver* m_PlatformResolver = nullptr;
};

SELFTEST_SUITE(PlatformResolverTest);

} // namespace Pathwick
