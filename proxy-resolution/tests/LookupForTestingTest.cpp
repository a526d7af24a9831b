#include "Pathwick/IProxy.h"
#include "Pathwick/IResolver.h"
#include "Pathwick/IResult.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <memory>
#include <string>
#include <vector>

namespace Pathwick {

namespace {

std::string g_lastUrl;

void nameLocalProxies(const char* url, std::vector<std::string>& descriptions)
{
    g_lastUrl = url;
    descriptions.push_back("http://user:secret@127.0.0.1:3128");
    descriptions.push_back("127.0.0.1:8080");
}

size_t proxyCountFor(IResolver& resolver, const char* url)
{
    std::unique_ptr<IResult> result(resolver.resolve(url));
    return result->proxyCount();
}

} // namespace

class LookupForTestingTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(LookupForTestingTest);
    CPPUNIT_TEST(testLookupReplacesPlatformForNewResolvers);
    CPPUNIT_TEST_SUITE_END();

public:
    void tearDown() override
    {
        IResolver::setLookupForTesting(nullptr);
        g_lastUrl.clear();
    }

    void testLookupReplacesPlatformForNewResolvers()
    {
        const char* const url = "https://www.example.com/";
        std::unique_ptr<IResolver> before(IResolver::createInstance());
        IResolver::setLookupForTesting(nameLocalProxies);
        std::unique_ptr<IResolver> injected(IResolver::createInstance());

        selftest::LogCapture capture("Pathwick");
        std::unique_ptr<IResult> result(injected->resolve(url));
        CPPUNIT_ASSERT_EQUAL(std::string(url), g_lastUrl);
        CPPUNIT_ASSERT_EQUAL(size_t(2), result->proxyCount());
        CPPUNIT_ASSERT_EQUAL(std::string("http://user:secret@127.0.0.1:3128"), std::string(result->proxy(0).desc()));
        CPPUNIT_ASSERT_EQUAL((unsigned short)3128, result->proxy(0).port());
        CPPUNIT_ASSERT_EQUAL(std::string("127.0.0.1:8080"), std::string(result->proxy(1).desc()));
        // The password reaches the caller but no log line.
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("http://user:***@127.0.0.1:3128"));
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("secret"));

        CPPUNIT_ASSERT_EQUAL(size_t(0), proxyCountFor(*before, url));
        IResolver::setLookupForTesting(nullptr);
        std::unique_ptr<IResolver> after(IResolver::createInstance());
        CPPUNIT_ASSERT_EQUAL(size_t(0), proxyCountFor(*after, url));
        CPPUNIT_ASSERT_EQUAL(size_t(2), proxyCountFor(*injected, url));
    }
};

SELFTEST_SUITE(LookupForTestingTest);

} // namespace Pathwick
