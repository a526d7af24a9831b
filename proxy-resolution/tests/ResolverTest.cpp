#include "MockPlatformResolver.h"

#include "Pathwick/IProxy.h"
#include "Pathwick/IResult.h"
#include "Pathwick/Resolver.h"
#include "Pathwick/Result.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>
#include <log4cxx/logger.h>

#include <stdexcept>
#include <string>

namespace Pathwick {

class ResolverTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ResolverTest);
    CPPUNIT_TEST(testDirect);
    CPPUNIT_TEST(testMultiProxy);
    CPPUNIT_TEST(testSetReplacesProxies);
    CPPUNIT_TEST(testProxyIndexOutOfRangeThrows);
    CPPUNIT_TEST(testNullUrlThrowsStandardException);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        LOG4CXX_TRACE(logger(), "setUp");
        m_Mock = new MockPlatformResolver;
        m_Resolver = new Resolver(m_Mock);
    }

    void tearDown() override
    {
        LOG4CXX_TRACE(logger(), "tearDown");
        delete m_Result;
        m_Result = nullptr;
        delete m_Resolver; // deletes the mock
        m_Resolver = nullptr;
        m_Mock = nullptr;
    }

    void testDirect()
    {
        LOG4CXX_INFO(logger(), "testDirect");
        m_Result = m_Resolver->resolve("www.example.com");
        CPPUNIT_ASSERT(m_Result != nullptr);
        CPPUNIT_ASSERT_EQUAL(size_t(0), m_Result->proxyCount());
    }

    void testMultiProxy()
    {
        LOG4CXX_INFO(logger(), "testMultiProxy");
        const std::string first = "ssl://user:secret@proxy1.example.com:8080";
        const std::string second = "proxy2.example.com:8080";
        m_Mock->m_Descriptions.push_back(first);
        m_Mock->m_Descriptions.push_back(second);

        m_Result = m_Resolver->resolve("www.example.com");
        CPPUNIT_ASSERT(m_Result != nullptr);
        CPPUNIT_ASSERT_EQUAL(size_t(2), m_Result->proxyCount());
        CPPUNIT_ASSERT_EQUAL(first, std::string(m_Result->proxy(0).desc()));
        CPPUNIT_ASSERT_EQUAL(second, std::string(m_Result->proxy(1).desc()));
    }

    void testSetReplacesProxies()
    {
        LOG4CXX_INFO(logger(), "testSetReplacesProxies");
        Result result("www.example.com");
        result.set({"a:1", "b:2", "c:3"});
        result.set({"d:4"});
        CPPUNIT_ASSERT_EQUAL(size_t(1), result.proxyCount());
        CPPUNIT_ASSERT_EQUAL(std::string("d"), std::string(result.proxy(0).hostname()));
        CPPUNIT_ASSERT_EQUAL((unsigned short)4, result.proxy(0).port());
    }

    void testProxyIndexOutOfRangeThrows()
    {
        LOG4CXX_INFO(logger(), "testProxyIndexOutOfRangeThrows");
        m_Mock->m_Descriptions.push_back("proxy.example.com:3128");
        m_Result = m_Resolver->resolve("www.example.com");
        CPPUNIT_ASSERT_THROW(m_Result->proxy(1), std::out_of_range);
    }

    void testNullUrlThrowsStandardException()
    {
        LOG4CXX_INFO(logger(), "testNullUrlThrowsStandardException");
        // A standard exception, not the library's own: nothing in the lookup failed.
        CPPUNIT_ASSERT_THROW(m_Result = m_Resolver->resolve(nullptr), std::invalid_argument);
        CPPUNIT_ASSERT(m_Result == nullptr);
    }

private:
    static log4cxx::LoggerPtr logger() { return log4cxx::Logger::getLogger("Pathwick.ResolverTest"); }

    MockPlatformResolver* m_Mock = nullptr;
    IResolver* m_Resolver = nullptr;
    IResult* m_Result = nullptr;
};

SELFTEST_SUITE(ResolverTest);

} // namespace Pathwick
